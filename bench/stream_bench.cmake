# Log stream benchmarks (Google Benchmark, when installed): encode+render per
# line, and whole streams to an in-process server with and without write
# coalescing, in one run: bench/stream_bench.
if(benchmark_FOUND)
  add_executable(stream_bench ${CMAKE_CURRENT_LIST_DIR}/stream_bench.cc)
  target_link_libraries(stream_bench PRIVATE rpc_runtime benchmark::benchmark)
endif()
