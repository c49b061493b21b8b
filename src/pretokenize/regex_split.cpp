// Compiles split patterns with PCRE2 and cuts a text into spans with them. Compiling rewrites each
// text for its dialect and keeps the JIT-compiled code as one step. A scan then searches a stretch
// with step k, passes each non-empty match to step k + 1, and gives a span to the sink once the
// steps run out. The steps stay constant during a scan; the match state and the first engine error
// live in the caller's scratch, which is prepared before the first search.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "pretokenize/regex_split.hpp"

#include "util/utf8.hpp"

#include <pcre2.h>

#include <algorithm>
#include <utility>

namespace tessark::pretok {
namespace {

// Searches that take longer than this many engine steps are catastrophic
// (the longest piece of a real tokenizer's pattern takes a few hundred).
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 8 * 1024 * 1024;

std::string engine_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

} // namespace

RegexScratch::~RegexScratch() {
  pcre2_match_data_free(match_data_);
  pcre2_match_context_free(context_);
  pcre2_jit_stack_free(jit_stack_);
}

// The three pointers move together because the context refers to the JIT stack assigned to it.
void RegexScratch::swap(RegexScratch& other) noexcept {
  std::swap(match_data_, other.match_data_);
  std::swap(context_, other.context_);
  std::swap(jit_stack_, other.jit_stack_);
  std::swap(error_, other.error_);
}

void RegexScratch::ensure() {
  if (match_data_) return;
  // One ovector pair is all a scan reads, whatever the pattern's groups.
  match_data_ = pcre2_match_data_create(1, nullptr);
  context_ = pcre2_match_context_create(nullptr);
  jit_stack_ = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  if (!match_data_ || !context_ || !jit_stack_) throw std::bad_alloc();
  pcre2_set_match_limit(context_, kMatchLimit);
  // With a null callback PCRE2 takes the last argument as the stack itself.
  pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
}

RegexSplit::~RegexSplit() {
  for (Step& step : steps_) pcre2_code_free(step.code);
}

Result<std::shared_ptr<const RegexSplit>>
RegexSplit::compile(std::span<const std::string_view> texts, RegexDialect dialect) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<RegexSplit> split(new RegexSplit());
  split->dialect_ = dialect;
  // Without DOLLAR_ENDONLY, `$` would also match before a final line feed: `a$` would match in
  // "a\n". MATCH_INVALID_UTF lets a subject with malformed bytes be searched instead of refused.
  const uint32_t options =
      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF |
      (dialect == RegexDialect::Tokenizers ? PCRE2_MULTILINE : PCRE2_DOLLAR_ENDONLY);
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  if (!context) throw std::bad_alloc();
  pcre2_set_newline(context, PCRE2_NEWLINE_LF);
  for (const std::string_view text : texts) {
    // Frees only the compile context; steps already compiled go with `split`.
    const auto refused = [&](const std::string& why) {
      pcre2_compile_context_free(context);
      return fail("the split pattern " + quoted(text) + " does not compile (" +
                  dialect_name(dialect) + " semantics): " + why);
    };
    auto rewritten = pcre2_pattern(text, dialect);
    if (!rewritten) return refused(rewritten.error().message());
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten->data()),
                                         rewritten->size(), options, &code, &offset, context);
    if (!compiled)
      return refused("PCRE2: " + engine_message(code) + " at offset " + std::to_string(offset) +
                     " of " + quoted(*rewritten));
    // Stored before the JIT runs, so that the destructor frees the code if the JIT refuses it.
    split->steps_.push_back({std::string(text), compiled});
    if (const int jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE); jit != 0)
      return refused("PCRE2 JIT: " + engine_message(jit));
  }
  pcre2_compile_context_free(context);
  return std::shared_ptr<const RegexSplit>(std::move(split));
}

// The views point into the steps' own strings and last only as long as this object.
std::vector<std::string_view> RegexSplit::texts() const {
  std::vector<std::string_view> out;
  out.reserve(steps_.size());
  for (const Step& step : steps_) out.push_back(step.text);
  return out;
}

std::optional<ByteSpan> RegexSplit::find(RegexScratch& scratch, size_t k, const uint8_t* text,
                                         size_t begin, size_t from, size_t end) const {
  // A pending error makes every later search find nothing, until take_error() clears it.
  if (scratch.error_) return std::nullopt;
  // The subject starts at `begin`, not `from`: lookbehind sees the text before the search point,
  // but nothing outside the stretch.
  const int rc = pcre2_match(steps_[k].code, text + begin, end - begin, from - begin, 0,
                             scratch.match_data_, scratch.context_);
  // Zero is a match too: the pattern has more groups than the single ovector pair can hold.
  if (rc >= 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.match_data_);
    // \K can put a match's start before the search's; it still ends after it.
    const size_t start = std::max(begin + ov[0], from);
    // With `from` 5, offsets 3 and 8 in a stretch beginning at 0 give 5 to 8. A start past the end
    // gives an empty span.
    return ByteSpan{start, std::max(start, begin + size_t(ov[1]))};
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  scratch.error_ = Error("the split pattern " + quoted(steps_[k].text) +
                             " gave up on the text at byte " + std::to_string(from) +
                             ": PCRE2: " + engine_message(rc) + " (catastrophic backtracking?)",
                         ErrorKind::Value);
  return std::nullopt;
}

void RegexSplit::for_each_piece(RegexScratch& scratch, const uint8_t* text, size_t length,
                                PieceSink sink, void* context) const {
  scratch.ensure();
  scan(scratch, 0, text, 0, length, sink, context);
}

void RegexSplit::scan(RegexScratch& scratch, size_t k, const uint8_t* text, size_t begin,
                      size_t end, PieceSink sink, void* context) const {
  if (k == steps_.size()) {
    sink(context, ByteSpan{begin, end});
    return;
  }
  size_t pos = begin;    // the end of the last piece given
  size_t search = begin; // where the next search starts
  // `end` itself is searched, since an empty match can lie there.
  while (search <= end) {
    const std::optional<ByteSpan> m = find(scratch, k, text, begin, search, end);
    if (!m) break;
    // Under the tokenizers dialect `x*` cuts "abxc" into "a", "b", "x", "c": the empty matches at
    // 1 and 4 close "a" and "c".
    if (m->end == m->start) {
      // No piece, but the text before it is a piece of its own.
      gap(scratch, k, text, pos, m->start, sink, context);
      pos = std::max(pos, m->start);
      search = next_character(text, m->end, end);
      continue;
    }
    gap(scratch, k, text, pos, m->start, sink, context);
    scan(scratch, k + 1, text, m->start, m->end, sink, context);
    pos = search = m->end;
  }
  gap(scratch, k, text, pos, end, sink, context);
}

// Step k has already searched this stretch, so it goes on to step k + 1; invalid bytes under
// tiktoken's dialect go straight to the sink.
void RegexSplit::gap(RegexScratch& scratch, size_t k, const uint8_t* text, size_t from, size_t to,
                     PieceSink sink, void* context) const {
  if (from >= to) return;
  if (dialect_ == RegexDialect::Tokenizers)
    scan(scratch, k + 1, text, from, to, sink, context);
  else if (!valid_utf8(text + from, to - from))
    sink(context, ByteSpan{from, to});
}

std::vector<ByteSpan> RegexSplit::pieces(RegexScratch& scratch, const uint8_t* text,
                                         size_t length) const {
  std::vector<ByteSpan> out;
  for_each_piece(scratch, text, length, [&](ByteSpan piece) { out.push_back(piece); });
  return out;
}

size_t RegexSplit::next_character(const uint8_t* text, size_t pos, size_t end) {
  // One past `end` stops the loop in scan().
  if (pos >= end) return end + 1;
  // Skips continuation bytes so that a search does not start inside a character.
  ++pos;
  while (pos < end && utf8::is_continuation(text[pos])) ++pos;
  return pos;
}

bool RegexSplit::valid_utf8(const uint8_t* text, size_t length) {
  return utf8::is_valid(text, length);
}

} // namespace tessark::pretok
