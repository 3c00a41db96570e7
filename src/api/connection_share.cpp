/*
 * Holds one libcurl share handle through which the client's request handles share connections, DNS
 * results and TLS sessions. Access to each kind of shared data is guarded by its own mutex through
 * the lock and unlock callbacks.
 */
#include "api/connection_share.h"

namespace api {

void ConnectionShare::GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ConnectionShare::ConnectionShare() {
  GlobalInit();
  share_ = curl_share_init();
  // If creation fails, share_ stays null and no callbacks are set.
  if (share_ == nullptr) return;
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
  // The callbacks receive this pointer, so the object must stay at its address; copying is deleted
  // for that.
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionShare::~ConnectionShare() {
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void ConnectionShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<ConnectionShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void ConnectionShare::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<ConnectionShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace api
