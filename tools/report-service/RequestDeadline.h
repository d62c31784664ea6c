// A deadline for the whole of a request on each TLS connection of the service, so that a
// sender that trickles its request keeps a worker no longer than the deadline. The HTTP layer
// only bounds each single read; this watches the connection from OpenSSL's side: the clock
// starts when the handshake starts or, on a kept-alive connection, with the first record of
// the next request, and stops once the handler has the request whole. Past the deadline the
// connection's reads fail (a filter in front of the socket's reader refuses them; the socket
// itself stays as it is, so the answer can still be written): the request is then answered
// 408 where HTTP still allows an answer (its headers or its body were under way) and closed
// otherwise (its first line was not complete).
#pragma once

#include <chrono>
#include <functional>

#include <openssl/ssl.h>

namespace reportservice {

class RequestDeadline {
 public:
  // `cut` runs on the connection's worker thread for each connection whose request ran out of
  // time and was not answered 408, once, when the connection ends.
  RequestDeadline(std::chrono::milliseconds limit, std::function<void()> cut);
  ~RequestDeadline();
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  // Watches every connection made through `ctx` from now on.
  void watch(SSL_CTX* ctx);

  // On a worker thread, about its current connection: the request is read whole (the clock
  // stops); whether its deadline has passed (its reads then fail); its 408 is being answered.
  static void RequestRead();
  static bool TimedOut();
  static void Answered();

  struct Connection;

 private:
  static void OnMessage(int write, int version, int type, const void* buf, size_t len, SSL* ssl,
                        void* arg);
  static void OnInfo(const SSL* ssl, int where, int ret);
  static void OnFree(void* parent, void* ptr, CRYPTO_EX_DATA* ad, int idx, long argl,
                     void* argp);
  static int Read(BIO* bio, char* out, int size);
  static long Control(BIO* bio, int cmd, long num, void* ptr);
  Connection* connectionOf(SSL* ssl);
  void start(Connection* c);

  const std::chrono::milliseconds limit_;
  const std::function<void()> cut_;
  int index_ = -1;
  BIO_METHOD* filter_ = nullptr;
};

}  // namespace reportservice
