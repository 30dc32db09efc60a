#include "collector/writer.h"

namespace collector {

Writer::Writer(store::Store* store, Metrics* metrics) : store_(store), metrics_(metrics) {}
Writer::~Writer() = default;
std::shared_ptr<WriterStream> Writer::Open(const store::RunStart&, Waker*, uint64_t) { return nullptr; }
int64_t Writer::QueuedLines() const { return 0; }
void WriterStream::Add(store::Line) {}
void WriterStream::End(store::Ending) {}
StreamProgress WriterStream::Poll() { return {}; }

}  // namespace collector
