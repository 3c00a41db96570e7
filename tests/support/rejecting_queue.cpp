/*
 * Sets up a queue on a connection of its own, logging in as guest on "/", and stops at the first
 * failed step, leaving error_ naming that step. The steps run in order: connect, login, open
 * channel 1, declare the exchange, declare the length-capped queue, bind it. Only when every step
 * succeeds and a reader is given does a thread poll the queue with basic.get and pass it each
 * body. The destructor joins that thread before it touches the connection, so the two never use
 * the state at once.
 */
#include "support/rejecting_queue.h"

#include "support/rabbitmq.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>

#include <chrono>

namespace testsupport {
namespace {

constexpr amqp_channel_t kChannel = 1;

// Casts the untyped connection pointer from the header back to the library's type.
amqp_connection_state_t state(void* c) { return static_cast<amqp_connection_state_t>(c); }

// Empty on success; otherwise the step name with the library's error text, or a plain refusal when
// the broker answered with an exception.
std::string reply_error(const amqp_rpc_reply_t& r, const char* step) {
  if (r.reply_type == AMQP_RESPONSE_NORMAL) return "";
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return std::string(step) + ": " + amqp_error_string2(r.library_error);
  return std::string(step) + ": refused by the broker";
}

}  // namespace

RejectingQueue::RejectingQueue(RabbitMq& broker, const std::string& name, const std::string& binding, int maxLength,
                               Reader reader, const std::string& exchange)
    : name_(name), reader_(std::move(reader)) {
  amqp_connection_state_t c = amqp_new_connection();
  // Stored before connecting, so the destructor frees the state even when a later step fails.
  connection_ = c;
  amqp_socket_t* socket = amqp_tcp_socket_new(c);
  if (socket == nullptr || amqp_socket_open(socket, broker.host().c_str(), broker.port()) != AMQP_STATUS_OK) {
    error_ = "cannot connect";
    return;
  }
  error_ = reply_error(amqp_login(c, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"),
                       "login");
  if (!error_.empty()) return;
  amqp_channel_open(c, kChannel);
  if (!(error_ = reply_error(amqp_get_rpc_reply(c), "channel")).empty()) return;
  // Exchanges named "amq." are predeclared and used as they are; any other name is declared here
  // as a durable topic exchange.
  if (exchange.rfind("amq.", 0) != 0) {
    amqp_exchange_declare(c, kChannel, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (!(error_ = reply_error(amqp_get_rpc_reply(c), "exchange")).empty()) return;
  }
  // x-max-length caps the queue at maxLength messages; x-overflow reject-publish makes the broker
  // refuse further publishes instead of dropping the oldest.
  amqp_table_entry_t args[2];
  args[0].key = amqp_cstring_bytes("x-max-length");
  args[0].value.kind = AMQP_FIELD_KIND_I32;
  args[0].value.value.i32 = maxLength;
  args[1].key = amqp_cstring_bytes("x-overflow");
  args[1].value.kind = AMQP_FIELD_KIND_UTF8;
  args[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
  const amqp_table_t table{2, args};
  // Not durable and not auto-deleted: the destructor deletes it.
  amqp_queue_declare(c, kChannel, amqp_cstring_bytes(name.c_str()), 0, 0, 0, 0, table);
  if (!(error_ = reply_error(amqp_get_rpc_reply(c), "queue")).empty()) return;
  amqp_queue_bind(c, kChannel, amqp_cstring_bytes(name.c_str()), amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(binding.c_str()), amqp_empty_table);
  if (!(error_ = reply_error(amqp_get_rpc_reply(c), "bind")).empty()) return;
  // Started last, so read() only runs on a fully set-up connection.
  if (reader_) thread_ = std::thread([this] { read(); });
}

RejectingQueue::~RejectingQueue() {
  // The reader checks this on every loop, so it leaves after at most one get or one short sleep.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  amqp_connection_state_t c = state(connection_);
  // Delete and close only after a complete setup; otherwise only the state is freed.
  if (error_.empty()) {
    amqp_queue_delete(c, kChannel, amqp_cstring_bytes(name_.c_str()), 0, 0);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(c);
}

void RejectingQueue::read() {
  amqp_connection_state_t c = state(connection_);
  while (!stopping_) {
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // no_ack is set: the broker drops the message as it hands it over, so nothing is acknowledged.
    const amqp_rpc_reply_t r = amqp_basic_get(c, kChannel, amqp_cstring_bytes(name_.c_str()), 1);
    // Any RPC failure ends the thread; reading does not resume.
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return;
    // Anything but get-ok means the queue was empty.
    if (r.reply.id != AMQP_BASIC_GET_OK_METHOD) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // empty: look again shortly
      continue;
    }
    amqp_message_t message;
    if (amqp_read_message(c, kChannel, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) return;
    reader_(std::string(static_cast<const char*>(message.body.bytes), message.body.len));
    amqp_destroy_message(&message);
    // Frees the library's per-message buffers so memory does not grow across reads.
    amqp_maybe_release_buffers(c);
  }
}

}  // namespace testsupport
