# The client's per-line encoding without a protobuf runtime (Google
# Benchmark, when installed): bench/codec_bench.
if(benchmark_FOUND)
  add_executable(codec_bench ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cc)
  target_link_libraries(codec_bench PRIVATE rpc logs_proto benchmark::benchmark)
endif()
