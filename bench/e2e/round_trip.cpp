// The least a client on libcurl pays per call on this machine: COUNT identical POSTs, one after
// the other on one kept-alive HTTPS connection, with no JSON, logging or threads around them.
// The end-to-end benchmark compares the job with it.
//
//   round_trip_bench URL CA_FILE BODY COUNT
//
// Prints "wall_us=W user_us=U sys_us=S" per call (the first call, which connects, left out).
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "usage.hpp"

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: round_trip_bench URL CA_FILE BODY COUNT\n");
    return 2;
  }
  const long count = std::strtol(argv[4], nullptr, 10);
  if (count <= 0) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);
  curl_easy_setopt(h.get(), CURLOPT_URL, argv[1]);
  curl_easy_setopt(h.get(), CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, argv[3]);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);

  if (curl_easy_perform(h.get()) != CURLE_OK) return 1;
  const bench::Usage before = bench::Now();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (curl_easy_perform(h.get()) != CURLE_OK) return 1;
  }
  const auto wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const bench::Usage after = bench::Now();
  std::printf("wall_us=%.1f user_us=%.1f sys_us=%.1f\n", wall / count,
              (after.user - before.user) / count, (after.sys - before.sys) / count);
  return 0;
}
