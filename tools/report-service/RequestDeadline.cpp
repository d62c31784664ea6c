#include "RequestDeadline.h"

namespace reportservice {

// A connection's state. The HTTP layer makes, serves and frees a connection's TLS session
// within one task on one worker thread, so only that thread ever touches it: no lock.
struct RequestDeadline::Connection {
  bool filtered = false;
  bool timing = false;
  bool timedOut = false;
  bool answered = false;
  std::chrono::steady_clock::time_point deadline;
  bool passed() {
    if (!timedOut && timing && std::chrono::steady_clock::now() >= deadline) timedOut = true;
    return timedOut;
  }
};

namespace {

// The connection the calling worker thread serves: a worker serves one at a time.
thread_local RequestDeadline::Connection* tCurrent = nullptr;

// Where a context keeps its deadline, for the info callback, which has no argument of its own.
int CtxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

RequestDeadline::RequestDeadline(std::chrono::milliseconds limit, std::function<void()> cut)
    : limit_(limit), cut_(std::move(cut)) {
  index_ = SSL_get_ex_new_index(0, this, nullptr, nullptr, &RequestDeadline::OnFree);
  filter_ = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "request deadline");
  BIO_meth_set_read(filter_, &RequestDeadline::Read);
  BIO_meth_set_ctrl(filter_, &RequestDeadline::Control);
  BIO_meth_set_create(filter_, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
}

RequestDeadline::~RequestDeadline() { BIO_meth_free(filter_); }

void RequestDeadline::watch(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, CtxIndex(), this);
  SSL_CTX_set_msg_callback(ctx, &RequestDeadline::OnMessage);
  SSL_CTX_set_msg_callback_arg(ctx, this);
  SSL_CTX_set_info_callback(ctx, &RequestDeadline::OnInfo);
}

RequestDeadline::Connection* RequestDeadline::connectionOf(SSL* ssl) {
  auto* c = static_cast<Connection*>(SSL_get_ex_data(ssl, index_));
  if (!c) {
    c = new Connection;
    SSL_set_ex_data(ssl, index_, c);
  }
  tCurrent = c;
  return c;
}

void RequestDeadline::start(Connection* c) {
  if (c->timing || c->timedOut) return;
  c->timing = true;
  c->deadline = std::chrono::steady_clock::now() + limit_;
}

// The handshake's start, before its first read: the first request's clock starts, and the
// filter goes in front of the socket's reader (its writer stays the socket itself).
void RequestDeadline::OnInfo(const SSL* constSsl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  SSL* ssl = const_cast<SSL*>(constSsl);
  auto* self = static_cast<RequestDeadline*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CtxIndex()));
  if (!self) return;
  Connection* c = self->connectionOf(ssl);
  self->start(c);
  BIO* socket = SSL_get_rbio(ssl);
  if (c->filtered || !socket) return;
  BIO* filter = BIO_new(self->filter_);
  if (!filter) return;
  BIO_set_data(filter, c);
  // The chain holds a reference of its own; setting it frees the one the reader had.
  BIO_up_ref(socket);
  BIO_push(filter, socket);
  SSL_set0_rbio(ssl, filter);
  c->filtered = true;
}

// Each record received: on a kept-alive connection the first one starts the next request.
void RequestDeadline::OnMessage(int write, int, int type, const void*, size_t, SSL* ssl,
                                void* arg) {
  if (write || type != SSL3_RT_HEADER || !arg) return;
  auto* self = static_cast<RequestDeadline*>(arg);
  self->start(self->connectionOf(ssl));
}

int RequestDeadline::Read(BIO* bio, char* out, int size) {
  auto* c = static_cast<Connection*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (c && c->passed()) return -1;  // a failure, not a retry: the reader gives up
  const int n = BIO_read(BIO_next(bio), out, size);
  BIO_copy_next_retry(bio);
  return n;
}

long RequestDeadline::Control(BIO* bio, int cmd, long num, void* ptr) {
  BIO* next = BIO_next(bio);
  return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

void RequestDeadline::OnFree(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void* argp) {
  auto* c = static_cast<Connection*>(ptr);
  auto* self = static_cast<RequestDeadline*>(argp);
  if (!c || !self) return;
  if (c->timedOut && !c->answered && self->cut_) self->cut_();
  if (tCurrent == c) tCurrent = nullptr;
  delete c;
}

void RequestDeadline::RequestRead() {
  Connection* c = tCurrent;
  if (!c) return;
  c->timing = false;
}

bool RequestDeadline::TimedOut() {
  Connection* c = tCurrent;
  if (!c) return false;
  return c->passed();
}

void RequestDeadline::Answered() {
  Connection* c = tCurrent;
  if (!c) return;
  c->answered = true;
}

}  // namespace reportservice
