/*
 * Rewrites a split pattern written for one of two regex dialects into PCRE2 syntax, or refuses it
 * with an error that gives a byte offset. pcre2_pattern runs a single-use Rewriter, which walks
 * the input once from left to right and appends to one output string. Escapes, classes, groups and
 * quantifiers have handlers that consume their own text. The handlers share the input position,
 * the output, the start of the last repeatable atom and a stack of open groups.
 * same_in_both_dialects runs the rewrite under both dialects and compares the results.
 */
#include "pretokenize/regex_dialect.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>

namespace tessark::pretok {
namespace {

// An offset that no output string can reach, so it can mean "nothing to repeat" while 0 stays a
// real offset.
constexpr size_t kNoAtom = ~size_t(0);

// \w as tiktoken reads it (and `tokenizers` inside a class), as class items.
constexpr std::string_view kWordItems = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";
// \w outside a class as `tokenizers` reads it.
constexpr std::string_view kLetterNumberWordItems = R"(\p{L}\p{M}\p{N}\p{Pc})";

// `from` must be spelled as loose() leaves a name, in lower case without spaces, '_' or '-'.
// lookup() compares exactly, so an entry spelled otherwise would not be found.
struct NameMap {
  std::string_view from;
  std::string_view to;
};

// General categories by every name the peers take (loose: case, spaces,
// '_' and '-' ignored), to PCRE2's short names.
constexpr NameMap kCategories[] = {
    {"l", "L"},
    {"letter", "L"},
    {"lc", "L&"},
    {"casedletter", "L&"},
    {"lu", "Lu"},
    {"uppercaseletter", "Lu"},
    {"ll", "Ll"},
    {"lowercaseletter", "Ll"},
    {"lt", "Lt"},
    {"titlecaseletter", "Lt"},
    {"lm", "Lm"},
    {"modifierletter", "Lm"},
    {"lo", "Lo"},
    {"otherletter", "Lo"},
    {"m", "M"},
    {"mark", "M"},
    {"combiningmark", "M"},
    {"mn", "Mn"},
    {"nonspacingmark", "Mn"},
    {"mc", "Mc"},
    {"spacingmark", "Mc"},
    {"me", "Me"},
    {"enclosingmark", "Me"},
    {"n", "N"},
    {"number", "N"},
    {"nd", "Nd"},
    {"decimalnumber", "Nd"},
    {"digit", "Nd"},
    {"nl", "Nl"},
    {"letternumber", "Nl"},
    {"no", "No"},
    {"othernumber", "No"},
    {"p", "P"},
    {"punctuation", "P"},
    {"punct", "P"},
    {"pc", "Pc"},
    {"connectorpunctuation", "Pc"},
    {"pd", "Pd"},
    {"dashpunctuation", "Pd"},
    {"ps", "Ps"},
    {"openpunctuation", "Ps"},
    {"pe", "Pe"},
    {"closepunctuation", "Pe"},
    {"pi", "Pi"},
    {"initialpunctuation", "Pi"},
    {"pf", "Pf"},
    {"finalpunctuation", "Pf"},
    {"po", "Po"},
    {"otherpunctuation", "Po"},
    {"s", "S"},
    {"symbol", "S"},
    {"sm", "Sm"},
    {"mathsymbol", "Sm"},
    {"sc", "Sc"},
    {"currencysymbol", "Sc"},
    {"sk", "Sk"},
    {"modifiersymbol", "Sk"},
    {"so", "So"},
    {"othersymbol", "So"},
    {"z", "Z"},
    {"separator", "Z"},
    {"zs", "Zs"},
    {"spaceseparator", "Zs"},
    {"zl", "Zl"},
    {"lineseparator", "Zl"},
    {"zp", "Zp"},
    {"paragraphseparator", "Zp"},
    {"c", "C"},
    {"other", "C"},
    {"cc", "Cc"},
    {"control", "Cc"},
    {"cntrl", "Cc"},
    {"cf", "Cf"},
    {"format", "Cf"},
    {"cs", "Cs"},
    {"surrogate", "Cs"},
    {"co", "Co"},
    {"privateuse", "Co"},
    {"cn", "Cn"},
    {"unassigned", "Cn"},
    {"any", "Any"},
};

// Binary properties PCRE2 knows by these names.
constexpr NameMap kBinaryProperties[] = {
    {"alphabetic", "Alphabetic"},
    {"alpha", "Alphabetic"},
    {"whitespace", "White_Space"},
    {"space", "White_Space"},
    {"uppercase", "Uppercase"},
    {"upper", "Uppercase"},
    {"lowercase", "Lowercase"},
    {"lower", "Lowercase"},
    {"emoji", "Emoji"},
    {"emojipresentation", "Emoji_Presentation"},
    {"extendedpictographic", "Extended_Pictographic"},
    {"joincontrol", "Join_Control"},
    {"ideographic", "Ideographic"},
    {"math", "Math"},
    {"dash", "Dash"},
    {"diacritic", "Diacritic"},
};

// `items` has no brackets of its own, because char_class() pastes it into a class that is already
// open: [[:digit:]_] becomes [0-9_].
struct PosixClass {
  std::string_view name;
  std::string_view items;
};
constexpr PosixClass kPosixClasses[] = {
    {"alnum", "0-9A-Za-z"},
    {"alpha", "A-Za-z"},
    {"ascii", R"(\x{0}-\x{7F})"},
    {"blank", R"(\x{9}\x{20})"},
    {"cntrl", R"(\x{0}-\x{1F}\x{7F})"},
    {"digit", "0-9"},
    {"graph", R"(\x{21}-\x{7E})"},
    {"lower", "a-z"},
    {"print", R"(\x{20}-\x{7E})"},
    {"punct", R"(\x{21}-\x{2F}\x{3A}-\x{40}\x{5B}-\x{60}\x{7B}-\x{7E})"},
    {"space", R"(\x{9}-\x{D}\x{20})"},
    {"upper", "A-Z"},
    {"word", "0-9A-Za-z_"},
    {"xdigit", "0-9A-Fa-f"},
};

// "Uppercase_Letter" becomes "uppercaseletter". Other characters, such as '=' and ':', are kept,
// and property() relies on that to split a key from its value.
std::string loose(std::string_view name) {
  std::string out;
  for (const char c : name)
    if (c != ' ' && c != '_' && c != '-') out += char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string_view> lookup(std::span<const NameMap> table, std::string_view key) {
  for (const NameMap& entry : table)
    if (entry.from == key) return entry.to;
  return std::nullopt;
}

std::string hex_escape(uint32_t cp) {
  char buffer[16];
  // Sixteen bytes are enough: eight hex digits at most, four characters around them and the
  // terminator. Code point 10 gives \x{A}.
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", unsigned(cp));
  return buffer;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps only a view of the input, so the text must outlive the object.
class Rewriter {
public:
  Rewriter(std::string_view text, RegexDialect dialect) : in_(text), dialect_(dialect) {}

  // Whether the text has a ^ or $ outside classes (after run()).
  bool anchors() const { return anchors_; }

  // Call it once per object: success moves the output away, and the position is not reset.
  Result<std::string> run() {
    while (i_ < in_.size()) {
      // Each successful step must move i_ forward, or this loop would not end.
      if (auto step = next(); !step) return fail(std::move(step.error()));
    }
    if (!groups_.empty()) return refuse("an unclosed group", in_.size());
    return std::move(out_);
  }

private:
  bool tokenizers() const { return dialect_ == RegexDialect::Tokenizers; }

  // `at` is a byte offset into the input, not into the output.
  std::unexpected<Error> refuse(std::string_view what, size_t at) const {
    return fail(std::string(what) + " at offset " + std::to_string(at) + " has no exact rewrite",
                ErrorKind::Value);
  }

  // Appends one atom's text, remembering where it starts.
  void atom(std::string_view text) {
    atom_ = out_.size();
    out_ += text;
  }

  // Handles one construct at i_. Each branch leaves atom_ at the output offset of what a following
  // quantifier would repeat, or at kNoAtom when there is nothing to repeat.
  Result<void> next() {
    const char c = in_[i_];
    switch (c) {
    case '\\': return escape();
    case '[': return char_class();
    case '(': return group();
    case ')':
      if (groups_.empty()) return refuse("an unopened ')'", i_);
      // The whole group becomes the atom, so a quantifier after the ')' applies from its opening
      // parenthesis on.
      atom_ = groups_.back();
      groups_.pop_back();
      out_ += ')';
      ++i_;
      return {};
    case '|':
      out_ += '|';
      atom_ = kNoAtom;
      ++i_;
      return {};
    case '^':
    case '$':
      anchors_ = true;
      out_ += c;
      atom_ = kNoAtom;
      ++i_;
      return {};
    case '*':
    case '+':
    case '?': return quantifier(std::string(1, c), 1);
    case '{': {
      if (auto q = interval()) return quantifier(q->first, q->second);
      // A '{' that starts no interval is a literal, escaped so that PCRE2 cannot read it as a
      // quantifier: a{x} becomes a\{x\}.
      atom("\\{");
      ++i_;
      return {};
    }
    case '}':
    case ']':
      atom(std::string("\\") + c);
      ++i_;
      return {};
    case '.':
      atom(".");
      ++i_;
      return {};
    default: {
      // Takes a whole UTF-8 character, lead byte and continuation bytes (10xxxxxx), so that a
      // quantifier repeats the character and not its last byte.
      size_t n = 1;
      while (i_ + n < in_.size() && (static_cast<unsigned char>(in_[i_ + n]) & 0xC0) == 0x80) ++n;
      atom(in_.substr(i_, n));
      i_ += n;
      return {};
    }
    }
  }

  // An interval quantifier at i_: its PCRE2 text and its length, or nothing
  // when the '{' is a literal.
  std::optional<std::pair<std::string, size_t>> interval() const {
    size_t k = i_ + 1;
    const auto digits = [&] {
      const size_t from = k;
      while (k < in_.size() && std::isdigit(static_cast<unsigned char>(in_[k]))) ++k;
      return in_.substr(from, k - from);
    };
    const std::string_view low = digits();
    std::string_view high;
    bool comma = false;
    if (k < in_.size() && in_[k] == ',') {
      comma = true;
      ++k;
      high = digits();
    }
    // {}, {,}, {x} and an unclosed {3 are not intervals. One bound is enough when there is a
    // comma, so {3,} and {,5} both pass.
    if (k >= in_.size() || in_[k] != '}' || (low.empty() && high.empty())) return std::nullopt;
    std::string q = "{";
    // A missing lower bound is written out: {,5} becomes {0,5}.
    q += low.empty() ? std::string_view("0") : low;
    if (comma) {
      q += ',';
      q += high;
    }
    q += '}';
    return std::make_pair(q, k + 1 - i_);
  }

  // A quantifier `q` (of `length` bytes in the input) and its '?' or '+'.
  Result<void> quantifier(const std::string& q, size_t length) {
    // Catches a quantifier at the start of the pattern, just after '(' or '|', or after an anchor
    // or word boundary.
    if (atom_ == kNoAtom) return refuse("a quantifier with nothing to repeat", i_);
    const size_t at = i_;
    i_ += length;
    if (i_ < in_.size() && in_[i_] == '?') {
      out_ += q + "?";
      ++i_;
    } else if (i_ < in_.size() && in_[i_] == '+') {
      ++i_;
      // \p{N}{1,3}+ becomes (?:\p{N}{1,3})+, which takes a run of any length, where the possessive
      // form stops at three. The insertion moves only text from atom_ on. Open groups start before
      // that point, so the offsets in groups_ stay right.
      if (tokenizers() && q[0] == '{') {
        // An interval is not possessive there: the quantified atom, repeated.
        out_.insert(atom_, "(?:");
        out_ += q + ")+";
      } else {
        out_ += q + "+";
      }
    } else {
      out_ += q;
    }
    // In a+++ the second '+' is taken as the possessive mark and the third is refused here. An
    // interval, as in a+{2}, is caught by the cleared atom_ on the next step.
    if (i_ < in_.size() && (in_[i_] == '*' || in_[i_] == '+' || in_[i_] == '?'))
      return refuse("a repeated quantifier", at);
    atom_ = kNoAtom;
    return {};
  }

  Result<void> group() {
    const size_t at = i_;
    // Recorded before anything is written, so the offset points at the group's own '('.
    groups_.push_back(out_.size());
    atom_ = kNoAtom;
    ++i_;
    if (i_ >= in_.size() || in_[i_] != '?') {
      out_ += '(';
      return {};
    }
    ++i_;
    const std::string_view rest = in_.substr(i_);
    // These must be tried before the named group below, or the lookbehinds (?<= and (?<! would be
    // taken for the start of a name.
    for (const std::string_view opener : {":", "=", "!", "<=", "<!", ">"}) {
      if (rest.starts_with(opener)) {
        out_ += "(?" + std::string(opener);
        i_ += opener.size();
        return {};
      }
    }
    if (rest.starts_with("P<") || rest.starts_with("<")) {
      // The name starts after "P<" or "<". Both spellings come out as (?<name>.
      const size_t open = i_ + (rest[0] == 'P' ? 2 : 1);
      const size_t close = in_.find('>', open);
      if (close == std::string_view::npos) return refuse("an unterminated group name", at);
      out_ += "(?<" + std::string(in_.substr(open, close - open)) + ">";
      i_ = close + 1;
      return {};
    }
    // Flags: (?flags) or (?flags:...).
    std::string flags;
    // Collects flags up to ')' or ':'. The 'u' flag is accepted but not copied, so (?iu) becomes
    // (?i). A character that is no known flag, such as the '#' of (?#, is refused.
    while (i_ < in_.size() && in_[i_] != ')' && in_[i_] != ':') {
      const char f = in_[i_];
      if (f == 'i' || f == 'm' || f == 's' || f == '-')
        flags += f;
      else if (f != 'u')
        return refuse(std::string("the flag '") + f + "'", i_);
      ++i_;
    }
    if (i_ >= in_.size()) return refuse("an unterminated group", at);
    if (in_[i_] == ')') {
      // (?i) sets flags without opening a group, so the entry pushed above must go. Otherwise a
      // later ')' would close the wrong group, or the pattern would end with one still open.
      groups_.pop_back();
      if (!flags.empty() && flags != "-") out_ += "(?" + flags + ")";
      ++i_;
      return {};
    }
    out_ += "(?" + (flags == "-" ? std::string() : flags) + ":";
    ++i_;
    return {};
  }

  // Reads a \p / \P at i_ (the backslash): the PCRE2 text of the property.
  Result<std::string> property() {
    // The caller has checked that a byte follows the backslash. Without braces the name is a
    // single byte, as in \pL.
    const size_t at = i_;
    bool negated = in_[i_ + 1] == 'P';
    i_ += 2;
    std::string_view name;
    if (i_ < in_.size() && in_[i_] == '{') {
      const size_t close = in_.find('}', i_);
      if (close == std::string_view::npos) return refuse("an unterminated \\p{", at);
      name = in_.substr(i_ + 1, close - i_ - 1);
      i_ = close + 1;
    } else if (i_ < in_.size()) {
      name = in_.substr(i_, 1);
      ++i_;
    } else {
      return refuse("a \\p without a name", at);
    }
    // The two negations cancel: \P{^L} comes out as \p{L}.
    if (name.starts_with('^')) {
      negated = !negated;
      name.remove_prefix(1);
    }
    const std::string prefix = negated ? "\\P{" : "\\p{";
    std::string key = loose(name);
    std::string value;
    // \p{Script=Greek} has the loose key "script=greek" and becomes \p{sc:greek}. Category values
    // go through the table, but script values are passed on unchecked.
    if (const size_t eq = key.find_first_of("=:"); eq != std::string::npos) {
      const std::string kind = key.substr(0, eq);
      value = key.substr(eq + 1);
      if (kind == "gc" || kind == "generalcategory") {
        if (auto gc = lookup(kCategories, value)) return prefix + std::string(*gc) + "}";
        return refuse("the category \\p{" + std::string(name) + "}", at);
      }
      if (kind == "sc" || kind == "script") return prefix + "sc:" + value + "}";
      if (kind == "scx" || kind == "scriptextensions") return prefix + "scx:" + value + "}";
      return refuse("the property \\p{" + std::string(name) + "}", at);
    }
    // The full key is tried before the one without "is", and categories before binary properties.
    // IsAlphabetic matches nothing as "isalphabetic", then is found as "alphabetic".
    for (const std::string& candidate : {key, key.starts_with("is") ? key.substr(2) : key}) {
      if (auto gc = lookup(kCategories, candidate)) return prefix + std::string(*gc) + "}";
      if (auto binary = lookup(kBinaryProperties, candidate))
        return prefix + std::string(*binary) + "}";
    }
    // A script (its own characters, not its extensions). PCRE2 refuses a
    // name it does not know.
    return prefix + "sc:" + (key.starts_with("is") ? key.substr(2) : key) + "}";
  }

  // A code point escape at i_ (\x.., \u.., \U..): its value.
  Result<uint32_t> code_point() {
    const size_t at = i_;
    const char kind = in_[i_ + 1];
    i_ += 2;
    uint32_t cp = 0;
    if (i_ < in_.size() && in_[i_] == '{') {
      const size_t close = in_.find('}', i_);
      if (close == std::string_view::npos || close == i_ + 1) return refuse("a bad \\x{", at);
      for (size_t k = i_ + 1; k < close; ++k) {
        const int h = hex_value(in_[k]);
        // Testing cp before the multiplication keeps a long digit string from overflowing: at most
        // 0x10FFFF * 16 + 15 is computed, which fits in 32 bits.
        if (h < 0 || cp > 0x10FFFF) return refuse("a bad code point escape", at);
        cp = cp * 16 + uint32_t(h);
      }
      i_ = close + 1;
    } else {
      // Without braces the digit count is fixed, and fewer digits are refused. Eight hex digits
      // just fill 32 bits, so cp cannot overflow here.
      const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
      for (size_t k = 0; k < digits; ++k, ++i_) {
        const int h = i_ < in_.size() ? hex_value(in_[i_]) : -1;
        if (h < 0) return refuse("a bad code point escape", at);
        cp = cp * 16 + uint32_t(h);
      }
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return refuse("a code point escape outside Unicode scalars", at);
    return cp;
  }

  // The single-character escapes both contexts share: their code point.
  static std::optional<uint32_t> control_escape(char c) {
    // The results are written as hex escapes because the letters may mean something else to PCRE2:
    // its \v is a class of vertical whitespace, not just U+000B.
    switch (c) {
    case 'n': return 0x0A;
    case 't': return 0x09;
    case 'r': return 0x0D;
    case 'f': return 0x0C;
    case 'v': return 0x0B;
    case 'a': return 0x07;
    case 'e': return 0x1B;
    default: return std::nullopt;
    }
  }

  std::string word_class(bool negated) const {
    // The dialects differ on \w outside a class, so this choice also decides where boundary()
    // finds a word edge.
    const std::string_view items = tokenizers() ? kLetterNumberWordItems : kWordItems;
    return std::string(negated ? "[^" : "[") + std::string(items) + "]";
  }

  // A word boundary (\b) or its negation (\B) by the dialect's \w.
  std::string boundary(bool negated) const {
    // Built from lookarounds, so that the boundary follows this \w and not PCRE2's own. \b needs a
    // word character on exactly one side, \B on both or neither. The negative lookarounds also
    // hold at the ends of the text, so \b matches before a word that starts it. The outer (?:...)
    // keeps the '|' from splitting the surrounding pattern.
    const std::string w = word_class(false);
    if (negated) return "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  }

  Result<void> escape() {
    const size_t at = i_;
    if (i_ + 1 >= in_.size()) return refuse("a trailing backslash", at);
    const char c = in_[i_ + 1];
    if (c == 'p' || c == 'P') {
      auto p = property();
      if (!p) return fail(std::move(p.error()));
      atom(*p);
      return {};
    }
    if (c == 'x' || c == 'u' || c == 'U') {
      auto cp = code_point();
      if (!cp) return fail(std::move(cp.error()));
      atom(hex_escape(*cp));
      return {};
    }
    // Comes after the property and code point branches, because those readers expect i_ to be
    // still at the backslash.
    i_ += 2;
    if (auto cp = control_escape(c)) {
      atom(hex_escape(*cp));
      return {};
    }
    switch (c) {
    case 'd': atom("\\p{Nd}"); return {};
    case 'D': atom("\\P{Nd}"); return {};
    case 's': atom("\\p{White_Space}"); return {};
    case 'S': atom("\\P{White_Space}"); return {};
    case 'w': atom(word_class(false)); return {};
    case 'W': atom(word_class(true)); return {};
    case 'h': atom("[0-9A-Fa-f]"); return {};
    case 'H': atom("[^0-9A-Fa-f]"); return {};
    case 'b':
    case 'B':
      // A boundary has no width, so it is appended without becoming an atom, and a quantifier
      // after it is refused.
      out_ += boundary(c == 'B');
      atom_ = kNoAtom;
      return {};
    case 'A':
    case 'z':
    case 'Z':
      out_ += '\\';
      out_ += c;
      atom_ = kNoAtom;
      return {};
    case 'K':
      out_ += "\\K";
      atom_ = kNoAtom;
      return {};
    case 'R':
    case 'N': atom(std::string("\\") + c); return {};
    default: break;
    }
    if (c >= '1' && c <= '9') {
      size_t end = i_;
      while (end < in_.size() && std::isdigit(static_cast<unsigned char>(in_[end]))) ++end;
      // The braces mark where the number ends: \12 becomes \g{12}, which PCRE2 reads as a back
      // reference and never as an octal code.
      atom("\\g{" + std::string(in_.substr(at + 1, end - at - 1)) + "}");
      i_ = end;
      return {};
    }
    // Escaped ASCII punctuation keeps its backslash. Letters and digits not handled above, \0
    // among them, are refused, since PCRE2 could give them another meaning.
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
      atom(std::string("\\") + c);
      return {};
    }
    return refuse(std::string("the escape \\") + c, at);
  }

  Result<void> char_class() {
    const size_t at = i_;
    std::string cls = "[";
    ++i_;
    if (i_ < in_.size() && in_[i_] == '^') {
      cls += '^';
      ++i_;
    }
    bool first = true;
    while (true) {
      if (i_ >= in_.size()) return refuse("an unterminated class", at);
      const char c = in_[i_];
      // A ']' in first place, also after '^', is a literal: []a] becomes [\]a].
      if (c == ']' && !first) break;
      first = false;
      if (c == '[') {
        // Only exact names from kPosixClasses pass. [:^alpha:] is refused, because its name is
        // read as "^alpha".
        if (in_.substr(i_).starts_with("[:")) {
          const size_t close = in_.find(":]", i_ + 2);
          if (close == std::string_view::npos) return refuse("a nested class", i_);
          const std::string_view name = in_.substr(i_ + 2, close - i_ - 2);
          const PosixClass* found = nullptr;
          for (const PosixClass& posix : kPosixClasses)
            if (posix.name == name) found = &posix;
          if (!found) return refuse("the class [:" + std::string(name) + ":]", i_);
          cls += found->items;
          i_ = close + 2;
          continue;
        }
        return refuse("a nested class", i_);
      }
      // A doubled &&, -- or ~~ is refused instead of being copied as two literal characters. A
      // single '-' passes through and can form a range.
      if ((c == '&' || c == '-' || c == '~') && i_ + 1 < in_.size() && in_[i_ + 1] == c)
        return refuse("a class set operation", i_);
      if (c == '\\') {
        auto item = class_escape();
        if (!item) return fail(std::move(item.error()));
        cls += *item;
        continue;
      }
      if (c == ']' || c == '[' || c == '^') {
        cls += '\\';
        cls += c;
        ++i_;
        continue;
      }
      size_t n = 1;
      while (i_ + n < in_.size() && (static_cast<unsigned char>(in_[i_ + n]) & 0xC0) == 0x80) ++n;
      cls += in_.substr(i_, n);
      i_ += n;
    }
    ++i_;
    // The finished class is one atom, so a quantifier after it repeats the class as a whole.
    atom(cls + "]");
    return {};
  }

  // Returns text to paste into the open class. It therefore writes no atom and adds no brackets,
  // unlike escape().
  Result<std::string> class_escape() {
    const size_t at = i_;
    if (i_ + 1 >= in_.size()) return refuse("a trailing backslash", at);
    const char c = in_[i_ + 1];
    if (c == 'p' || c == 'P') return property();
    if (c == 'x' || c == 'u' || c == 'U') {
      auto cp = code_point();
      if (!cp) return fail(std::move(cp.error()));
      return hex_escape(*cp);
    }
    i_ += 2;
    if (auto cp = control_escape(c)) return hex_escape(*cp);
    switch (c) {
    case 'd': return std::string("\\p{Nd}");
    case 'D': return std::string("\\P{Nd}");
    case 's': return std::string("\\p{White_Space}");
    case 'S': return std::string("\\P{White_Space}");
    // The same items in both dialects, unlike \w outside a class. \W has no case here and is
    // refused below, since a negated list of several items cannot be pasted in as plain items.
    case 'w': return std::string(kWordItems);
    case 'h': return std::string("0-9A-Fa-f");
    default: break;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c)))
      return std::string("\\") + c;
    return refuse(std::string("the escape \\") + c + " in a class", at);
  }

  std::string_view in_;
  RegexDialect dialect_;
  size_t i_ = 0;
  std::string out_;
  // Output offset of the last repeatable atom. The quantifier code inserts text here, so it must
  // be an offset into out_ and not into in_.
  size_t atom_ = kNoAtom;
  std::vector<size_t> groups_; // output offsets of the open groups
  bool anchors_ = false;
};

} // namespace

// The result is only rewritten, not compiled, so a pattern accepted here can still be refused by
// PCRE2, for example for an unknown script name.
Result<std::string> pcre2_pattern(std::string_view text, RegexDialect dialect) {
  return Rewriter(text, dialect).run();
}

// False also when either rewrite is refused, so a true result means that both succeeded.
bool same_in_both_dialects(std::string_view text) {
  Rewriter tiktoken(text, RegexDialect::Tiktoken);
  Rewriter tokenizers(text, RegexDialect::Tokenizers);
  auto a = tiktoken.run();
  auto b = tokenizers.run();
  // Both rewrites copy ^ and $ unchanged, so equal outputs say nothing about how each dialect
  // reads them, and a pattern with either one is reported as not the same. Checking one rewriter
  // is enough, as both walk the same input.
  return a && b && *a == *b && !tiktoken.anchors();
}

} // namespace tessark::pretok
