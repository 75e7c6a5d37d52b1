/*
 * Gives GoogleTest a PrintTo for three kinds of effect, in the effects' own namespace so that
 * argument-dependent lookup finds them; flags print as digits, as in Options{011}.
 */
#pragma once
// Readable effects in test failures.
#include <ostream>

#include "settings/settings_format.h"

namespace tollimar::settings {

inline void PrintTo(const DomainCode& effect, std::ostream* out) {
  *out << "DomainCode{\"" << effect.code << "\"}";
}
inline void PrintTo(const Interval& effect, std::ostream* out) {
  *out << "Interval{" << effect.minutes << "}";
}
inline void PrintTo(const Options& effect, std::ostream* out) {
  *out << "Options{" << effect.startMinimised << effect.connectAtStart << effect.periodicUpdate
       << "}";
}

}  // namespace tollimar::settings
