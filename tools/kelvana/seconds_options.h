#pragma once
// Checks of the options that take a number of seconds, with a plain answer when the text
// is not one.
namespace CLI {
class Validator;
}  // namespace CLI

namespace kelvana {

// For --seconds style options: a whole number of seconds from 1 to kMaxSeconds.
CLI::Validator whole_seconds();
// The same for a limit that may have a fraction: above 0 and up to kMaxSeconds.
CLI::Validator positive_seconds();

}  // namespace kelvana
