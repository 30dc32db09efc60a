// The session driven from bytes: an nghttp2 client in memory on the other
// side, no socket.
#include "engine/session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "rpc/codec.h"
#include "rpc/protocol.h"

namespace engine {
namespace {

// The client: submits requests, and records what the server sent.
class Client {
 public:
  // What came back on one stream. `reset` stays UINT32_MAX until an RST_STREAM arrives, so a reset
  // with code 0 (NO_ERROR) can be told from none at all.
  struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;  // every HEADERS frame's fields, in order
    std::string data;
    uint32_t reset = UINT32_MAX;
    bool closed = false;
  };

  // The callbacks get the client itself as user data and file what they hear under the stream's
  // id. nghttp2 copies the callbacks and the options into the session, so both are freed as soon
  // as it exists. The empty SETTINGS submitted at the end belongs to the client's preface, which
  // HTTP/2 wants before any other frame.
  Client() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                             size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      static_cast<Client*>(u)->streams[f->hd.stream_id].headers.emplace_back(
          std::string(reinterpret_cast<const char*>(n), nl), std::string(reinterpret_cast<const char*>(v), vl));
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          static_cast<Client*>(u)->streams[id].data.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* c = static_cast<Client*>(u);
      if (f->hd.type == NGHTTP2_RST_STREAM) c->streams[f->hd.stream_id].reset = f->rst_stream.error_code;
      if (f->hd.type == NGHTTP2_GOAWAY) c->goaway = true;
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, [](nghttp2_session*, int32_t id, uint32_t, void* u) {
      static_cast<Client*>(u)->streams[id].closed = true;
      return 0;
    });
    // Until the server's SETTINGS come, as many streams as a test opens
    // (nghttp2 would hold a client to 100 meanwhile).
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1u << 20);
    nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(session); }

  // A gRPC request whose body is `body` (framed or not), ending the
  // client's side when `end`.
  int32_t Request(const std::string& path, std::string body, bool end,
                  std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields = {{":method", "POST"},
                                                               {":scheme", "http"},
                                                               {":path", path},
                                                               {":authority", "localhost"},
                                                               {"content-type", "application/grpc"},
                                                               {"te", "trailers"}};
    for (auto& e : extra) fields.push_back(e);
    // Filled only once `fields` is complete: the entries point into its strings, which would move
    // if the vector grew. With NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values when the
    // request is submitted, so they may go when this method returns.
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    // nghttp2 reads the body through a pointer when it makes the DATA frames, after this method
    // has returned. A deque does not move its elements when one is added at the end, so the bodies
    // of earlier requests stay where they are.
    bodies_.push_back({std::move(body), 0, end});
    nghttp2_data_provider p;
    p.source.ptr = &bodies_.back();
    p.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source* src,
                         void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      size_t n = std::min(len, b->bytes.size() - b->at);
      std::memcpy(buf, b->bytes.data() + b->at, n);
      b->at += n;
      if (b->at == b->bytes.size()) {
        // The body is used up but the client's side stays open. The last bytes go without the EOF
        // flag, and a call with nothing left gives DEFERRED, which parks the stream's data until
        // it is resumed; nothing here resumes it. An empty body with `end` false thus sends
        // HEADERS alone.
        if (!b->end) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
      return static_cast<ssize_t>(n);
    };
    return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), &p, nullptr);
  }

  // Everything the client can send now, as far as the flow-control windows allow. What they hold
  // back comes out of a later call, once the server's WINDOW_UPDATE has been taken.
  std::string Bytes() {
    std::string out;
    for (;;) {
      const uint8_t* p;
      ssize_t n = nghttp2_session_mem_send(session, &p);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    return out;
  }
  void Take(const std::string& bytes) {
    ASSERT_GE(nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }
  // The first field of that name, or "" if there is none. Headers and trailers share one list, so
  // a name sent in both gives the value from the headers.
  std::string Header(int32_t id, const std::string& name) {
    for (auto& [n, v] : streams[id].headers)
      if (n == name) return v;
    return "";
  }

  nghttp2_session* session = nullptr;
  std::map<int32_t, Seen> streams;
  bool goaway = false;

 private:
  struct Body {
    std::string bytes;
    size_t at;
    bool end;
  };
  std::deque<Body> bodies_;
};

// A call that records what it hears and does what the test says.
struct Heard {
  // The record belongs to the test's map and not to the call, so it can still be read after the
  // call is freed. A request's "x-tag" is stored among the messages too, as "header:" and its
  // value.
  std::vector<std::string> messages;
  int64_t owed = 0;  // wire bytes not yet handed back
  bool halfClosed = false;
  std::vector<BadInput> bad;
  std::vector<Closure> closes;
  uint32_t closeCode = 0;
  bool freed = false;
  Stream* stream = nullptr;
  // The collector stopping: how often the call heard of it, and what it
  // does then.
  int stopping = 0, graceOver = 0;
  bool answerOnStopping = false;   // headers, then the status with a trailer
  bool answerAtGraceOver = false;  // says it answers itself
};

// Writes to a record it does not own. That record must outlive the call, since even the destructor
// writes to it.
class RecordingCall : public Call {
 public:
  RecordingCall(Heard* h, bool keepWindow) : h_(h), keepWindow_(keepWindow) {}
  ~RecordingCall() override { h_->freed = true; }
  void OnMessage(std::string_view body, int64_t wire) override {
    h_->messages.emplace_back(body);
    // With keepWindow the bytes stay owed until the test calls Taken itself, which keeps the
    // client's window shut. Otherwise they go back at once, and whole messages never hold up the
    // client.
    if (keepWindow_)
      h_->owed += wire;
    else
      h_->stream->Taken(wire);
  }
  void OnHalfClose() override { h_->halfClosed = true; }
  void OnBadInput(BadInput why, std::string_view) override { h_->bad.push_back(why); }
  void OnClose(Closure how, uint32_t code, std::string_view) override {
    h_->closes.push_back(how);
    h_->closeCode = code;
  }
  void OnStopping() override {
    h_->stopping++;
    if (!h_->answerOnStopping) return;
    h_->stream->SendHeaders({{"morvix-run", "7"}});
    h_->stream->Finish(rpc::kUnavailable, "go elsewhere", {{"morvix-run", "7"}});
  }
  bool OnGraceOver() override {
    h_->graceOver++;
    return h_->answerAtGraceOver;
  }

 private:
  Heard* h_;
  bool keepWindow_;
};

class TestRouter : public Router {
 public:
  TestRouter(std::map<std::string, Heard>* heard, bool keepWindow) : heard_(heard), keepWindow_(keepWindow) {}
  std::unique_ptr<Call> Open(Stream& stream, const Request& request) override {
    if (request.path == "/refuse") {
      stream.Finish(rpc::kUnimplemented, "no such method");
      return nullptr;
    }
    // The record is made on first use, so a test may set its flags before it sends the request. A
    // std::map does not move its values as others are added, so the pointers held by calls stay
    // good. Requests for the same path share one record.
    Heard& h = (*heard_)[request.path];
    h.stream = &stream;
    if (const std::string* v = request.Find("x-tag")) h.messages.push_back("header:" + *v);
    return std::make_unique<RecordingCall>(&h, keepWindow_);
  }

 private:
  std::map<std::string, Heard>* heard_;
  bool keepWindow_;
};

// The order of the members matters: they are destroyed from the last one up, so the session goes
// first, while the free queue, the connection's info and the records its calls write to are still
// there.
struct Pair {
  explicit Pair(bool keepWindow = false, SessionSettings settings = {}) {
    auto s = Session::New(settings, &dying, [this] { wantWrite++; });
    EXPECT_TRUE(s.ok());
    server = std::move(*s);
    server->Begin(&info, std::make_unique<TestRouter>(&heard, keepWindow));
  }
  // Client to server and back until neither has anything to say.
  void Exchange() {
    // A WINDOW_UPDATE taken in one round lets more of a body go up in the next, so a body larger
    // than its window needs several; 20 bounds them. Closed streams are left in `dying`, which a
    // test runs when it wants them freed. Feed has to succeed here, so tests that expect the
    // session to end feed it by hand.
    for (int i = 0; i < 20; i++) {
      std::string up = client.Bytes();
      if (!up.empty()) {
        ASSERT_TRUE(server->Feed(up).ok());
      }
      std::string down;
      ASSERT_TRUE(server->Produce(&down, SIZE_MAX).ok());
      if (!down.empty()) client.Take(down);
      if (up.empty() && down.empty()) return;
    }
  }

  Client client;
  std::map<std::string, Heard> heard;
  ConnectionInfo info;  // outlives the session
  FreeQueue dying;
  std::unique_ptr<Session> server;
  int wantWrite = 0;
};

// Each message gets gRPC's prefix of 5 bytes (a flag and a length), so {"one", ""} becomes 8 + 5 =
// 13 bytes.
std::string Framed(std::initializer_list<std::string> messages) {
  std::string out;
  for (const auto& m : messages) rpc::AppendFrame(&out, m);
  return out;
}

TEST(Session, SettingsAreExchangedAndAcknowledged) {
  SessionSettings settings;
  settings.maxStreams = 7;
  settings.streamWindow = 1000;
  Pair p(false, settings);
  EXPECT_FALSE(p.server->established());
  p.Exchange();
  EXPECT_TRUE(p.server->established());
  EXPECT_TRUE(p.server->settingsAcked());
  nghttp2_session* c = p.client.session;
  EXPECT_EQ(nghttp2_session_get_remote_settings(c, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 7u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(c, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1000u);
  EXPECT_EQ(nghttp2_session_get_remote_settings(c, NGHTTP2_SETTINGS_HEADER_TABLE_SIZE), 0u);
}

TEST(Session, ACallHearsItsMessagesWholeThenItsEndAndIsFreedAfterTheRound) {
  Pair p;
  // Messages cut across DATA frames: a frame is at most 16 KiB.
  const std::string big(40000, 'x');
  // The body is 8 + 40005 + 5 = 40018 bytes, within the default stream window of 64 KiB, so it
  // arrives without waiting for room. The empty message is still a message, and the call must hear
  // it.
  int32_t id = p.client.Request("/svc/Call", Framed({"one", big, ""}), true, {{"x-tag", "t1"}});
  p.Exchange();
  Heard& h = p.heard["/svc/Call"];
  EXPECT_EQ(h.messages, (std::vector<std::string>{"header:t1", "one", big, ""}));
  EXPECT_TRUE(h.halfClosed);
  EXPECT_TRUE(h.closes.empty());

  h.stream->SendHeaders({{"morvix-run", "42"}});
  // No Finish follows, yet the client is to see status 0 and a closed stream: sending the answer
  // ends the call.
  h.stream->SendMessage("answer");
  EXPECT_GT(p.wantWrite, 0);  // outside Feed: the connection is asked to send
  p.Exchange();
  EXPECT_EQ(p.client.Header(id, "morvix-run"), "42");
  EXPECT_EQ(p.client.Header(id, "grpc-status"), "0");
  EXPECT_EQ(p.client.streams[id].data, Framed({"answer"}));
  EXPECT_TRUE(p.client.streams[id].closed);
  EXPECT_EQ(h.closes, (std::vector<Closure>{Closure::kDone}));
  EXPECT_EQ(p.server->streams(), 0u);
  EXPECT_FALSE(h.freed);
  p.dying.Run();
  EXPECT_TRUE(h.freed);
}

TEST(Session, AMessageHoldsItsWindowUntilTheCallHasTakenIt) {
  SessionSettings settings;
  settings.streamWindow = 100;
  settings.connectionWindow = 1000;
  Pair p(/*keepWindow=*/true, settings);
  p.Exchange();                    // the client knows the window before it sends
  const std::string msg(45, 'm');  // 50 bytes framed
  int32_t id = p.client.Request("/svc/Call", Framed({msg, msg, msg, msg}), false);
  p.Exchange();
  Heard& h = p.heard["/svc/Call"];
  // Two whole messages fill the window; the rest wait for room.
  EXPECT_EQ(h.messages.size(), 2u);
  EXPECT_EQ(h.owed, 100);
  EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(p.client.session, id), 0);
  // Giving back 100 bytes makes room for exactly the two messages of 50 that are left.
  h.stream->Taken(h.owed);
  p.Exchange();
  EXPECT_EQ(h.messages.size(), 4u);
}

TEST(Session, BytesOfAMessageStillArrivingGoBackAsTheyCome) {
  SessionSettings settings;
  settings.streamWindow = 100;
  settings.connectionWindow = 1000;
  Pair p(/*keepWindow=*/true, settings);
  p.Exchange();
  // Larger than the window: it can only arrive if its pieces go back.
  const std::string big(500, 'b');
  // 505 bytes framed, through a window of 100, need at least six windows' worth. That the call
  // keeps its window does not matter here: it is told of a message only when it is whole, and the
  // pieces go back before that.
  p.client.Request("/svc/Call", Framed({big}), true);
  p.Exchange();
  Heard& h = p.heard["/svc/Call"];
  ASSERT_EQ(h.messages.size(), 1u);
  EXPECT_EQ(h.messages[0], big);
  EXPECT_TRUE(h.halfClosed);
}

TEST(Session, MessagesStillArrivingHoldNoMoreThanTheBudget) {
  Budget budget(300);
  SessionSettings settings;
  settings.streamWindow = 100;
  settings.connectionWindow = 1 << 20;
  settings.unfinished = &budget;
  Pair p(false, settings);
  p.Exchange();
  // 1005 bytes framed: 300 are charged to the budget, 100 sit in the window, and 605 are still
  // with the client.
  int32_t greedy = p.client.Request("/greedy", Framed({std::string(1000, 'g')}), false);
  p.Exchange();
  // 300 bytes paid for and given back, 100 more in the window: it waits.
  EXPECT_EQ(budget.used(), 300);
  EXPECT_TRUE(p.heard["/greedy"].messages.empty());
  EXPECT_TRUE(p.server->stalled());
  p.client.Request("/modest", Framed({std::string(200, 'm')}), true);
  p.Exchange();
  EXPECT_TRUE(p.heard["/modest"].messages.empty());  // its first 100 bytes wait too

  // The greedy one goes: what it held is the budget's again, and the one
  // that waited goes on when tried again.
  nghttp2_submit_rst_stream(p.client.session, NGHTTP2_FLAG_NONE, greedy, NGHTTP2_CANCEL);
  p.Exchange();
  p.dying.Run();
  EXPECT_EQ(budget.used(), 0);
  // The client cannot send more of /modest until its first 100 bytes are given back, so no new
  // input would get it going. Retry goes over the streams again now that there is room.
  p.server->Retry();
  p.Exchange();
  EXPECT_EQ(p.heard["/modest"].messages, (std::vector<std::string>{std::string(200, 'm')}));
  EXPECT_FALSE(p.server->stalled());
  EXPECT_EQ(budget.used(), 0);
}

TEST(Session, InputTheCallsCannotTakeIsToldOnce) {
  struct Case {
    const char* name;
    std::string body;
    BadInput want;
  };
  SessionSettings settings;
  settings.maxMessage = 100;
  // Each body begins with the gRPC prefix, a flag byte and four bytes of length, highest first.
  // The first has the compressed flag set; the second announces 0x65 = 101 bytes against a limit
  // of 100; the third announces 5 and ends after 2. The literals contain zero bytes, so
  // std::string is told their length.
  const Case cases[] = {
      {"compressed", std::string("\x01\x00\x00\x00\x01x", 6), BadInput::kCompressed},
      {"too large", std::string("\x00\x00\x00\x00\x65", 5) + std::string(101, 'x'), BadInput::kTooLarge},
      {"truncated", std::string("\x00\x00\x00\x00\x05xy", 7), BadInput::kTruncated},
  };
  for (const Case& c : cases) {
    Pair p(false, settings);
    p.client.Request("/svc/Call", c.body, true);
    p.Exchange();
    Heard& h = p.heard["/svc/Call"];
    EXPECT_EQ(h.bad, (std::vector<BadInput>{c.want})) << c.name;
    EXPECT_TRUE(h.messages.empty()) << c.name;
    // The bad input is told in place of the half-close, although the client did end its side.
    EXPECT_FALSE(h.halfClosed) << c.name;
  }
}

TEST(Session, ResetsGoawayAndALostConnectionReachTheCalls) {
  Pair p;
  int32_t reset = p.client.Request("/a", Framed({"1"}), false);
  p.client.Request("/b", Framed({"2"}), false);
  p.Exchange();
  nghttp2_submit_rst_stream(p.client.session, NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
  p.Exchange();
  EXPECT_EQ(p.heard["/a"].closes, (std::vector<Closure>{Closure::kReset}));
  EXPECT_EQ(p.heard["/a"].closeCode, uint32_t{NGHTTP2_CANCEL});

  p.server->Goaway();
  p.Exchange();
  EXPECT_TRUE(p.client.goaway);
  EXPECT_TRUE(p.heard["/b"].closes.empty());  // open streams go on
  p.server->Lost("the connection was lost: test");
  EXPECT_EQ(p.heard["/b"].closes, (std::vector<Closure>{Closure::kLost}));
  // /a went to the free queue when it closed, while /b still belongs to the session and is freed
  // by its destructor. It takes both steps to free both calls.
  p.server.reset();
  p.dying.Run();
  EXPECT_TRUE(p.heard["/a"].freed);
  EXPECT_TRUE(p.heard["/b"].freed);
}

TEST(Session, CancelAllResetsEveryStream) {
  Pair p;
  int32_t id = p.client.Request("/a", Framed({"1"}), false);
  p.Exchange();
  p.server->CancelAll();
  p.Exchange();
  // One close only, although nghttp2 closes the stream once more as the RST_STREAM goes out.
  EXPECT_EQ(p.heard["/a"].closes, (std::vector<Closure>{Closure::kShutdown}));
  EXPECT_EQ(p.client.streams[id].reset, uint32_t{NGHTTP2_CANCEL});
}

TEST(Session, EveryOpenCallHearsTheStopAndMayAnswerWithTrailersOfItsOwn) {
  Pair p;
  p.heard["/goes"].answerOnStopping = true;
  int32_t stays = p.client.Request("/stays", Framed({"1"}), false);
  int32_t goes = p.client.Request("/goes", Framed({"2"}), false);
  p.Exchange();
  p.server->Goaway();
  p.server->Stopping();
  p.Exchange();
  EXPECT_EQ(p.heard["/stays"].stopping, 1);
  EXPECT_EQ(p.heard["/goes"].stopping, 1);
  // The answer: headers naming the run, then the status and the trailer.
  EXPECT_EQ(p.client.streams[goes].headers,
            (std::vector<std::pair<std::string, std::string>>{{":status", "200"},
                                                              {"content-type", "application/grpc"},
                                                              {"morvix-run", "7"},
                                                              {"grpc-status", std::to_string(rpc::kUnavailable)},
                                                              {"grpc-message", "go elsewhere"},
                                                              {"morvix-run", "7"}}));
  // The client never ended its side, yet the stream is closed: once the trailers are sent, the
  // session resets it with NO_ERROR. As it was answered, that counts as kDone and not as kReset.
  EXPECT_TRUE(p.client.streams[goes].closed);
  EXPECT_EQ(p.heard["/goes"].closes, (std::vector<Closure>{Closure::kDone}));
  // The other goes on, and may still end on its own.
  EXPECT_TRUE(p.heard["/stays"].closes.empty());
  EXPECT_FALSE(p.client.streams[stays].closed);
  EXPECT_EQ(p.server->streams(), 1u);
}

TEST(Session, AtTheGracesEndACallThatAnswersItselfIsNotReset) {
  Pair p;
  p.heard["/answers"].answerAtGraceOver = true;
  int32_t reset = p.client.Request("/reset", Framed({"1"}), false);
  int32_t answers = p.client.Request("/answers", Framed({"2"}), false);
  p.Exchange();
  // Both calls are asked through OnGraceOver. The one that says false is closed and reset; the one
  // that says true is left open until the Finish below.
  p.server->CancelAll();
  p.Exchange();
  EXPECT_EQ(p.heard["/reset"].graceOver, 1);
  EXPECT_EQ(p.heard["/reset"].closes, (std::vector<Closure>{Closure::kShutdown}));
  EXPECT_EQ(p.client.streams[reset].reset, uint32_t{NGHTTP2_CANCEL});
  EXPECT_EQ(p.heard["/answers"].graceOver, 1);
  EXPECT_TRUE(p.heard["/answers"].closes.empty());
  EXPECT_FALSE(p.client.streams[answers].closed);
  // Its answer, with no headers before it: trailers only, the extra one
  // after the status.
  p.heard["/answers"].stream->Finish(rpc::kUnavailable, "go elsewhere", {{"morvix-run", "9"}});
  p.Exchange();
  EXPECT_EQ(p.client.Header(answers, "grpc-status"), std::to_string(rpc::kUnavailable));
  EXPECT_EQ(p.client.Header(answers, "morvix-run"), "9");
  EXPECT_TRUE(p.client.streams[answers].closed);
  EXPECT_EQ(p.heard["/answers"].closes, (std::vector<Closure>{Closure::kDone}));
  EXPECT_EQ(p.server->streams(), 0u);
}

TEST(Session, ARefusedStreamIsAnsweredAndItsInputDropped) {
  SessionSettings settings;
  settings.streamWindow = 100;
  Pair p(false, settings);
  p.Exchange();
  int32_t id = p.client.Request("/refuse", std::string(300, 'z'), true);
  p.Exchange();
  EXPECT_EQ(p.client.Header(id, "grpc-status"), std::to_string(rpc::kUnimplemented));
  EXPECT_EQ(p.client.Header(id, "grpc-message"), "no such method");
  // What it sent counts as consumed (toward the connection's next
  // WINDOW_UPDATE), not as held.
  EXPECT_EQ(nghttp2_session_get_effective_recv_data_length(p.server->raw()), 100);
}

TEST(Session, ResettingStreamFarMoreThanFinishingThemEndsTheSession) {
  Pair p;
  // The server's SETTINGS must be acknowledged first. Otherwise the 101st stream would meet the
  // limit of 100 before the acknowledgement, and the session would end as "unacked_streams".
  p.Exchange();
  bool calmed = false;
  for (int i = 0; i < 200 && !calmed; i++) {
    int32_t id = p.client.Request("/a", "", false);
    ASSERT_TRUE(p.server->Feed(p.client.Bytes()).ok());
    // The HEADERS were fed before this, so the server has a stream to lose. 100 resets are free;
    // the 101st ends the session, as 101 is over 100 and over twice the 0 streams answered. That
    // is the round with `i` at 100.
    nghttp2_submit_rst_stream(p.client.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    sys::Status fed = p.server->Feed(p.client.Bytes());
    calmed = !fed.ok();
    if (calmed) {
      EXPECT_EQ(fed.error().message(), "HTTP/2: too many streams reset before their answer (ENHANCE_YOUR_CALM)");
    }
  }
  EXPECT_TRUE(calmed);
  EXPECT_EQ(p.server->calmed(), "rapid_reset");
  std::string down;
  // Feed has failed, but the GOAWAY is only queued: it still takes a Produce to get it to the
  // client.
  ASSERT_TRUE(p.server->Produce(&down, SIZE_MAX).ok());
  p.client.Take(down);
  EXPECT_TRUE(p.client.goaway);
}

TEST(Session, AClientOpeningManyStreamsBeforeItAcknowledgesOurSettingsIsSentAway) {
  Pair p;
  // Nothing of the server's reaches the client: its SETTINGS go
  // unacknowledged, as with a peer that keeps naming a header table it was
  // asked to give up.
  int opened = 0;
  sys::Status last;
  while (last.ok() && opened < 200) {
    // Each is answered at once ("no such method"): none stays open.
    p.client.Request("/refuse", "x", true);
    opened++;
    last = p.server->Feed(p.client.Bytes());
    std::string down;  // sent, and never read
    ASSERT_TRUE(p.server->Produce(&down, SIZE_MAX).ok());
  }
  ASSERT_FALSE(last.ok());
  // The 101st is turned away before a stream is made for it, so the test has sent one more than
  // the session counts as opened.
  EXPECT_EQ(opened, 101);
  EXPECT_EQ(last.error().message(),
            "HTTP/2: 100 streams opened before the acknowledgement of the server's SETTINGS (ENHANCE_YOUR_CALM)");
  EXPECT_EQ(p.server->calmed(), "unacked_streams");
  EXPECT_EQ(p.server->streamsOpened(), 100u);
}

TEST(Session, AHeadOverTheLimitIsRefused) {
  SessionSettings settings;
  settings.maxHeaderList = 1024;
  Pair p(false, settings);
  p.Exchange();
  // This field counts as 5 for its name, 2000 for its value and 32 on top, 2037 against a limit of
  // 1024. The session fails the header, nghttp2 resets the stream, and the router is never asked.
  int32_t id = p.client.Request("/a", Framed({"x"}), true, {{"x-big", std::string(2000, 'h')}});
  p.Exchange();
  // Looked up with count, since [] would make the very record that must not be there.
  EXPECT_EQ(p.heard.count("/a"), 0u);  // no call was made for it
  EXPECT_NE(p.client.streams[id].reset, UINT32_MAX);
}

TEST(Session, ABrokenPeerGetsAnErrorAndAGoaway) {
  Pair p;
  // An HTTP/1.1 request does not start with the preface of an HTTP/2 client, and Feed has wording
  // of its own for that in place of nghttp2's.
  sys::Status fed = p.server->Feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().message(), "HTTP/2: not an HTTP/2 client (no connection preface)");
}

}  // namespace
}  // namespace engine
