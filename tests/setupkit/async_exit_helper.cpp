// Starts an asynchronous exchange and returns from main after a pause, while the exchange
// may still be connecting, waiting or completing: exit and static destruction race the
// exchange's thread.
//   async_exit_helper URL MICROSECONDS
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "setupkit.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string url = argv[1];
  const std::wstring wideUrl(url.begin(), url.end());
  if (!CreateHttpRequest(wideUrl.c_str(), 1, 10)) return 3;
  if (!SetHttpPostBody(L"report")) return 4;
  if (!SendHttpRequest(1)) return 5;
  usleep(static_cast<useconds_t>(std::atoi(argv[2])));
  return 0;
}
