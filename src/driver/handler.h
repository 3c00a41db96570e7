#pragma once
// Optional hooks a program hands to App::Start next to its driver.

namespace driver {

// Start runs once when the runtime starts, Stop once at shutdown; hooks run in the order given.
// Neither may throw.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace driver
