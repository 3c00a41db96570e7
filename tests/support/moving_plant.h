#pragma once
// A plant of identical meters for rtu-sim, moving in three ways: registers that move every second
// (ramps from 1000 to 3000 by 40, beyond a 1 % deadband at every step), registers that drift
// (random walks around 1000 by up to +-2 a second within 900..1100), and registers that hold a
// level the whole plant moves at once, event by event (PlantLevel). A simulator reloaded with the
// next event's file moves every meter's levels in the same tick (and starts its walks again).

#include <string>

namespace testsupport {

// The level the event-th plant event sets (event 0: the start's).
inline int PlantLevel(int event) { return 1000 + 20 * event; }

// One line's device file, slaves 1..lastId: registers 0..fast-1 ramps, fast..moving-1 walks (on
// `seed`), moving..tags-1 the level of `event`. `frozen`: the ramps and walks hold 1000.
inline std::string MovingPlant(int lastId, int seed, int tags, int fast, int moving, int event, bool frozen) {
  std::string entries;
  for (int i = 0; i < moving; ++i) {
    entries += (i ? "," : "") + std::string(R"({"offset":)") + std::to_string(i) +
               (frozen     ? R"(,"value":1000})"
                : i < fast ? R"(,"ramp":{"min":1000,"max":3000,"step":40}})"
                           : R"(,"random_walk":{"start":1000,"min":900,"max":1100,"step":2}})");
  }
  std::string levels;
  for (int i = moving; i < tags; ++i) levels += (i > moving ? "," : "") + std::to_string(PlantLevel(event));
  if (tags > moving) {
    entries += std::string(moving ? "," : "") + R"({"offset":)" + std::to_string(moving) + R"(,"values":[)" + levels + "]}";
  }
  return R"({"seed":)" + std::to_string(seed) + R"(,"slaves":[{"ids":{"from":1,"to":)" + std::to_string(lastId) +
         R"(},"holding":[)" + entries + "]}]}";
}

}  // namespace testsupport
