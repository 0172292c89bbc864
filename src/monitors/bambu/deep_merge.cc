/*
 * Folds one report into the stored state by recursion, moving values out of the by-value source
 * instead of copying them.
 */
#include "monitors/bambu/deep_merge.h"

namespace vigla {

void deepMerge(JsonObject& dst, JsonObject src) {
  for (auto& [key, value] : src) {
    auto it = dst.find(key);
    if (value.is_object() && it != dst.end() && it->second.is_object()) {
      deepMerge(it->second.as_object(), std::move(value.as_object()));
    } else {
      dst.insert_or_assign(key, std::move(value));
    }
  }
}

}  // namespace vigla
