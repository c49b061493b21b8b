/*
 * Supplies the default reporter and the console form of a bar's state.
 */
#include "util/report.hpp"

namespace tessark {

Reporter& silent_reporter() {
  static Reporter silent;
  return silent;
}

std::string console_text(const ProgressUpdate& update, bool terminal) {
  std::string text;
  // At most five bytes join the line.
  text.reserve(update.line.size() + 8);
  if (terminal) text += '\r';
  text += update.line;
  if (terminal) text += "\x1b[K";
  if (!terminal || update.final) text += '\n';
  return text;
}

} // namespace tessark
