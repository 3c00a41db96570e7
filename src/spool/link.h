#pragma once
// A broker link as the uplink drives it: messages written without waiting, and the broker's
// confirmations, which come later. The driver implements it over MQTT and AMQP.
//
// Called by one thread at a time (the uplink's), except Up.

#include "utils/result.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

class Link {
 public:
  // Names one written message: the session (one connection's life) it went out on, and its place
  // among the counted writes of the link, which only grows.
  struct Ticket {
    std::uint64_t session = 0;
    std::uint64_t seq = 0;
  };

  virtual ~Link() = default;

  // Writes `payload` to `target` without waiting for the broker's confirmation. Errors of kind
  // kPort or kTimeout are the link's (down, or gone meanwhile); any other says this message was
  // refused.
  virtual utils::Result<Ticket> Post(const std::string& target, std::string_view payload) = 0;
  // Writes a platform log record, best effort: nothing is confirmed or reported.
  virtual void PostRecord(const std::string& topic, std::string_view payload) = 0;
  // Asks the broker for a round trip whose answer confirms every message posted so far (nothing to
  // do on a link whose messages are confirmed one by one).
  virtual void AskConfirm() = 0;
  // The session in use and the highest seq the broker settled in it: every ticket of that session
  // up to it reached the broker, unless TakeRefused names it. A ticket of another session is not
  // confirmed and never will be.
  virtual Ticket Confirmed() = 0;
  // A written message the broker answered with a refusal instead of a confirmation (on a link whose
  // confirmations can say so). An error of kind kPort or kTimeout says the message was lost with
  // something else's refusal, not refused itself.
  struct Refusal {
    Ticket ticket;
    utils::Error error;
  };
  // The refusals answered since the last call, oldest first; each also counts as settled by
  // Confirmed. Call after Confirmed.
  virtual std::vector<Refusal> TakeRefused() { return {}; }
  // Whether the link is up now. Any thread.
  virtual bool Up() = 0;
  // Around a run of posts: they may leave together when it ends.
  virtual void BeginBurst() {}
  virtual void EndBurst() {}
};

}  // namespace spool
