#pragma once
// What the requests of one REST client keep between them: open connections (HTTP keep-alive, so a
// request after the first costs no TCP or TLS handshake), name lookups and TLS sessions. libcurl's
// share interface, one lock per kind of data: requests on several threads each use a handle of their
// own and still reuse a connection another request left open.

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace api {

class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();  // only once no handle uses it
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // For CURLOPT_SHARE; null when libcurl could not make one (requests then connect each time).
  CURLSH* get() const { return share_; }

  // libcurl's process-wide set-up, once, before the first share or handle (curl_global_init is not
  // thread-safe itself).
  static void GlobalInit();

 private:
  static void lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void unlock(CURL* handle, curl_lock_data data, void* self);

  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per kind of shared data
  CURLSH* share_ = nullptr;
};

}  // namespace api
