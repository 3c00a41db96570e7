#include "driver/prepared_tag_cache.h"

#include "json/writer.h"
#include "models/encode.h"
#include "models/tag.h"

namespace driver {

std::shared_ptr<const PreparedTag> PreparedTagCache::Get(const models::Tag& tag) {
  std::string form;
  json::Writer w(form);
  models::WriteJson(w, tag);
  // A form that could not be written is no key: its text stops wherever the writer gave up.
  if (!w.ok()) return PrepareTag(tag);
  auto [it, added] = byForm_.try_emplace(std::move(form));
  if (added) it->second = PrepareTagForm(it->first);
  return it->second;
}

}  // namespace driver
