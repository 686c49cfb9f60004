#include "zarn-core/digest/digest.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace digest {

namespace {

// Character classes, one table lookup per byte.
enum : uint8_t {
  // One bit per class, so a byte can be in two of them: 'a' to 'f' hold 8 | 32 = 40, and a test
  // for several classes is a single mask.
  kWs = 1,
  kDigit = 2,
  kUpper = 4,
  kLower = 8,
  kUnderscore = 16,
  kHexLetter = 32,
};

// Punctuation such as '(' or '$' keeps 0 and is in no class. NUL and the other control characters
// count as whitespace.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  // Bytes above 126 read as spaces wherever the text is not prepared in advance.
  for (int c = 0; c <= 32; ++c) t[c] = kWs;
  for (int c = 127; c < 256; ++c) t[c] = kWs;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigit;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLower;
  // The letters already carry their case bit, which a plain assignment would erase.
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHexLetter;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHexLetter;
  t['_'] = kUnderscore;
  return t;
}();

// Bytes above 126 map to a space, so a name copied through lower() carries none into the digest.
// Control characters keep their value, which is why fold asks isWs first.
constexpr std::array<char, 256> kLowerCase = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = char(c >= 'A' && c <= 'Z' ? c + 32 : c > 126 ? ' ' : c);
  return t;
}();

// The cast keeps the index within 0..255 where char is signed; byte 0xFF would otherwise index
// with -1.
inline uint8_t cls(char c) { return kClass[uint8_t(c)]; }
inline bool isWs(char c) { return cls(c) & kWs; }
inline bool isDigit(char c) { return cls(c) & kDigit; }
inline bool isLetter(char c) { return cls(c) & (kUpper | kLower); }
inline bool isAlnum(char c) { return cls(c) & (kDigit | kUpper | kLower); }
inline bool isWord(char c) { return cls(c) & (kDigit | kUpper | kLower | kUnderscore); }
inline bool isHexLetter(char c) { return cls(c) & kHexLetter; }
inline bool isHex(char c) { return cls(c) & (kDigit | kHexLetter); }
inline char lower(char c) { return kLowerCase[uint8_t(c)]; }

constexpr size_t kNone = SIZE_MAX;
// Subqueries are digested as statements of their own up to this nesting; deeper ones are plain
// parentheses, so hostile nesting cannot exhaust the stack.
constexpr int kMaxLevels = 32;
// Sibling groups are compared up to this parenthesis depth.
constexpr int kGroupDepths = 64;

enum class Kw {
  kNone,
  kSelect,
  kExplain,
  kUpdate,
  kInsert,
  kReplace,
  kFrom,
  kJoin,
  kSet,
  kWhere,
  kLimit,
  kGroup,
  kOrder,
  kHaving,
  kUnion,
  kIntersect,
  kFor,
  kLock,
  kExcept,
  kInto,
  kFetch,
  kWindow,
  kOffset,
  kProcedure,
  kCase,
  kEnd,
};

// keywordKey packs a word of up to 16 characters into two integers, so that keywords are told
// apart by comparing integers; {0, 0} for a longer word, which is no keyword.
constexpr std::pair<uint64_t, uint64_t> keywordKey(std::string_view w) {
  if (w.size() > 16) return {0, 0};
  uint64_t head = 0, tail = 0;
  for (size_t i = 0; i < w.size(); ++i) (i < 8 ? head : tail) |= uint64_t(uint8_t(w[i])) << (8 * (i % 8));
  return {head, tail};
}

Kw classify(std::string_view w) {
  if (w.size() < 3 || w.size() > 9) return Kw::kNone;
  const auto [head, tail] = keywordKey(w);
  if (tail != 0) return w == "intersect" ? Kw::kIntersect : w == "procedure" ? Kw::kProcedure : Kw::kNone;
  switch (head) {
    case keywordKey("set").first:
      return Kw::kSet;
    case keywordKey("end").first:
      return Kw::kEnd;
    case keywordKey("for").first:
      return Kw::kFor;
    case keywordKey("from").first:
      return Kw::kFrom;
    case keywordKey("join").first:
      return Kw::kJoin;
    case keywordKey("case").first:
      return Kw::kCase;
    case keywordKey("lock").first:
      return Kw::kLock;
    case keywordKey("into").first:
      return Kw::kInto;
    case keywordKey("where").first:
      return Kw::kWhere;
    case keywordKey("limit").first:
      return Kw::kLimit;
    case keywordKey("group").first:
      return Kw::kGroup;
    case keywordKey("order").first:
      return Kw::kOrder;
    case keywordKey("union").first:
      return Kw::kUnion;
    case keywordKey("fetch").first:
      return Kw::kFetch;
    case keywordKey("select").first:
      return Kw::kSelect;
    case keywordKey("update").first:
      return Kw::kUpdate;
    case keywordKey("insert").first:
      return Kw::kInsert;
    case keywordKey("having").first:
      return Kw::kHaving;
    case keywordKey("except").first:
      return Kw::kExcept;
    case keywordKey("window").first:
      return Kw::kWindow;
    case keywordKey("offset").first:
      return Kw::kOffset;
    case keywordKey("explain").first:
      return Kw::kExplain;
    case keywordKey("replace").first:
      return Kw::kReplace;
    default:
      return Kw::kNone;
  }
}

// How a rewrite applies to one statement.
enum class Mode : uint8_t { kOff, kOn, kRegexp };

// How a statement's scan ended.
enum class End { kText, kSemicolon, kCloseParen, kStopped };

// Stmt is the state of one statement (top level or subquery). Positions are digest positions.
struct Stmt {
  // Only entry 0 is set here. deeper() sets a further entry when its depth is entered, so entries
  // above the depth reached hold no value.
  explicit Stmt(size_t s) : start(s) { groupEnd[0] = kNone; }

  // Helpers such as last and dropSpace look back no further than this, so a subquery does not
  // react to its parent's text.
  size_t start;
  int depth = 0;
  bool sawWord = false;
  bool inVersion = false;
  bool expectTable = false;  // the next token after FROM/JOIN names a table

  // SELECT columns.
  bool selPossible = true;
  bool explain = false;
  // selMark lies just behind SELECT and fromMark at the start of its FROM; the stretch between
  // holds the columns with the spaces around them.
  size_t selMark = kNone, fromMark = kNone;
  int selDepth = 0;
  // UPDATE columns.
  bool updPossible = true, updSet = false;
  // updMark first lies behind UPDATE and moves behind SET when that comes; updEnd is the start of
  // WHERE.
  size_t updMark = kNone, updEnd = kNone;
  // INSERT columns.
  bool insArmed = false;
  // WHERE collapse.
  size_t whereMark = kNone, whereEnd = kNone;
  // Table collapse.
  bool selectSeen = false, tablesDone = false, derived = false;
  // Depth of the first SELECT. A FROM or JOIN at another depth does not touch the table list.
  int tablesDepth = 0;
  size_t tablesFrom = kNone, tablesEnd = kNone;
  // Copies, because the digest bytes they came from may be overwritten before the list is built.
  std::vector<std::string> tables;
  // CASE stripping.
  int caseLevel = 0, caseDepth = 0;
  // Lies just behind the outermost CASE, where "~end" or "~" is written later.
  size_t caseMark = kNone;

  size_t groupEnd[kGroupDepths];  // entry d is set when depth d is entered
};

// prepare turns the bytes above 126 in [from, to) into spaces.
void prepare(char* b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) b[i] = uint8_t(b[i]) > 126 ? ' ' : b[i];
}

class Scanner {
 public:
  // Tokens are read up to scanEnd, but a word begun before it may be read on to identEnd, and
  // limit bounds the digest. word() needs the extra stretch to tell a word that fits from one that
  // has to be dropped.
  Scanner(char* b, size_t scanEnd, size_t identEnd, size_t limit, uint32_t flags, bool truncated, const Settings& s,
          std::string_view delimiters, Output& out)
      : b_(b),
        scanEnd_(scanEnd),
        identEnd_(identEnd),
        limit_(limit),
        flags_(flags),
        mysql_(flags & kMySQL),
        hexOn_(!(flags & kKeepHexInNames)),
        s_(s),
        out_(out),
        separators_(TagSeparators(delimiters)),
        splitters_(TagSplitters(delimiters)) {
    // A flag wins over an expression, which is then never asked. With kRegexp the decision waits
    // until there is digest text to match; for INSERT it falls at the first '(' or at SET.
    auto mode = [&](bool on, Rewrite re) { return on ? Mode::kOn : s.RewriteRegexp(re) ? Mode::kRegexp : Mode::kOff; };
    const bool t = truncated;
    sel_ = mode(flags & kStripSelectColumns || (t && flags & kStripSelectColumnsOnTruncate), Rewrite::kSelectColumns);
    upd_ = mode(flags & kStripUpdateColumns || (t && flags & kStripUpdateColumnsOnTruncate), Rewrite::kUpdateColumns);
    ins_ = mode(flags & kStripInsertColumns, Rewrite::kInsertColumns);
    tables_ = mode(flags & kCollapseTables || (t && flags & kCollapseTablesOnTruncate), Rewrite::kTables);
    where_ = mode(flags & kCollapseWhere || (t && flags & kCollapseWhereOnTruncate), Rewrite::kWhere);
    // CASE stripping is active only if no other rewrite is set, not even one that depends on an
    // expression.
    const bool anyRewrite =
        sel_ != Mode::kOff || upd_ != Mode::kOff || ins_ != Mode::kOff || tables_ != Mode::kOff || where_ != Mode::kOff;
    case_ = (flags & kStripCase) && !anyRewrite;
  }

  // Run digests every statement of the text; returns the digest length. The digest is then
  // followed by `suffix` (a marker written after the scan stopped, which may be longer than
  // the text it replaces). `stoppedByInsert` and `multiTruncated` report the two ways the
  // scan ends early.
  size_t Run() {
    runStatements(flags_ & kTruncateMultiStatements);
    return w_;
  }

  std::string_view suffix;
  bool stoppedByInsert = false;
  bool multiTruncated = false;

 private:
  // ---- output helpers ----------------------------------------------------------------------

  char last(const Stmt& st) const { return w_ > st.start ? b_[w_ - 1] : '\0'; }
  void dropSpace(const Stmt& st) {
    if (w_ > st.start && b_[w_ - 1] == ' ') --w_;
  }
  void skipWs() {
    while (r_ < scanEnd_ && isWs(b_[r_])) ++r_;
  }
  // The comparison comes first because the operands are unsigned: a digest past the limit leaves 0
  // and not a huge number.
  size_t room() const { return limit_ > w_ ? limit_ - w_ : 0; }
  bool matches(const re2::RE2* re, size_t from, size_t to) const {
    return re2::RE2::PartialMatch(re2::StringPiece(b_ + from, to - from), *re);
  }
  // The expression sees the digest as it is now, including whatever an earlier rewrite of the same
  // statement has put there.
  bool applies(Mode m, Rewrite which, const Stmt& st) const {
    return m == Mode::kOn || (m == Mode::kRegexp && matches(s_.RewriteRegexp(which), st.start, w_));
  }

  // ---- statements --------------------------------------------------------------------------

  void runStatements(bool truncateMulti) {
    // Statements are digested one behind the other in the same buffer: "select 1; select 2" gives
    // "select ?; select ?".
    for (;;) {
      Stmt st(w_);
      End e = scanStatement(st);
      // Returns before finishStatement: the digest ends in the middle of the INSERT, and only the
      // suffix follows it.
      if (e == End::kStopped) return;
      const size_t end = e == End::kSemicolon ? r_ - 1 : scanEnd_;
      finishStatement(st, e, end, end);
      if (e != End::kSemicolon) return;
      if (truncateMulti) {
        // The rest is scanned only for its tags and comment texts. Its digest is discarded by
        // setting w_ back, and so are the suffix and the flag that an INSERT in it may have set.
        // "select 1; select 2" becomes "select ?;...".
        const size_t keep = w_;
        if (r_ < scanEnd_) runStatements(false);  // for the tags of the rest
        const bool restNonEmpty = w_ > keep;
        w_ = keep;
        stoppedByInsert = false;
        suffix = {};
        if (restNonEmpty) {
          const std::string_view marker = ";...";
          // Takes only as much of the marker as the limit leaves; with room for 2 characters it is
          // ";.".
          suffix = marker.substr(0, std::min(marker.size(), room()));
          multiTruncated = true;
        }
        return;
      }
      // The ';' was consumed, so both writes stay behind the reader (the space may overwrite
      // the whitespace byte it stands for).
      b_[w_++] = ';';
      if (r_ < scanEnd_ && isWs(b_[r_])) b_[w_++] = ' ';
    }
  }

  // Trailing spaces and ';' are removed; the statement's rewrites are applied. `endPos` is the
  // text position where the scan of the statement ended, `stopPos` where it stopped.
  void finishStatement(Stmt& st, End e, size_t endPos, size_t stopPos) {
    // Settles the end of the text that the expressions will see. The second trim below removes the
    // space that a table list ending the digest leaves behind.
    trimEnd(st);
    // Tables go first because replace() does not move tablesFrom and tablesEnd. The marks of
    // columns and conditions are moved along, so those rewrites can follow.
    if (st.tablesFrom != kNone && applies(tables_, Rewrite::kTables, st)) rewriteTables(st, stopPos);
    const bool closed = e == End::kCloseParen;
    if (st.selMark != kNone && st.selPossible && applies(sel_, Rewrite::kSelectColumns, st))
      stripColumns(st, st.selMark, st.fromMark, closed, endPos);
    else if (st.updMark != kNone && st.updPossible && applies(upd_, Rewrite::kUpdateColumns, st))
      stripColumns(st, st.updMark, st.updEnd, closed, endPos);
    // An earlier rewrite may have cut the digest before this mark, so it is compared with w_
    // first.
    if (st.whereMark != kNone && st.whereMark <= w_ && applies(where_, Rewrite::kWhere, st)) {
      if (st.whereEnd != kNone) {
        // " <conditions> " has 14 characters, and a stretch that is no longer stays as it is. In
        // "where a=? limit ?" the stretch " a=? " has 5, so the condition is kept.
        if (st.whereEnd > st.whereMark + 14) replace(st, st.whereMark, st.whereEnd, " <conditions> ");
      } else if (stopPos > st.whereMark + 12) {
        endWith(st.whereMark, " <conditions>");
      }
    }
    if (case_ && st.caseLevel > 0 && st.caseMark <= w_) {
      // The text ended inside a CASE, so everything behind the outermost one goes: "select case
      // when a" becomes "select case~".
      w_ = st.caseMark;
      // '~' needs a consumed byte to stand on.
      if (room() > 0 && w_ < stopPos) b_[w_++] = '~';
    }
    trimEnd(st);
  }

  void trimEnd(const Stmt& st) {
    while (w_ > st.start && (b_[w_ - 1] == ' ' || b_[w_ - 1] == ';')) --w_;
  }

  // Replaces digest [from, to) by a text no longer than the stretch; marks move with the text.
  void replace(Stmt& st, size_t from, size_t to, std::string_view text) {
    // memmove, because the tail can overlap its new place. If 6 to 40 is replaced by 11
    // characters, newTo is 17 and a mark at 45 moves to 45 - 40 + 17 = 22. A mark inside the
    // stretch falls to newTo; one at or before `from` stays.
    std::memmove(b_ + from + text.size(), b_ + to, w_ - to);
    std::memcpy(b_ + from, text.data(), text.size());
    const size_t newTo = from + text.size();
    w_ = w_ - to + newTo;
    for (size_t* m : {&st.selMark, &st.fromMark, &st.updMark, &st.updEnd, &st.whereMark, &st.whereEnd, &st.caseMark}) {
      if (*m == kNone || *m <= from) continue;
      *m = *m >= to ? *m - to + newTo : newTo;
    }
  }

  // Writes `text` at `from` and ends the statement's digest after it. REQUIRES: the text
  // positions up to from + text.size() have been consumed.
  void endWith(size_t from, std::string_view text) {
    std::memcpy(b_ + from, text.data(), text.size());
    w_ = from + text.size();
  }

  // Marks past a digest that ended early no longer apply.
  void dropMarksAfter(Stmt& st, size_t pos) {
    for (size_t* m : {&st.selMark, &st.fromMark, &st.updMark, &st.updEnd, &st.whereMark, &st.whereEnd, &st.caseMark})
      if (*m != kNone && *m > pos) *m = kNone;
  }

  // Without an end mark the columns run to the end of the text, and the digest is cut there. In a
  // subquery closed by ')' nothing is changed in that case.
  void stripColumns(Stmt& st, size_t mark, size_t endMark, bool closed, size_t endPos) {
    if (mark > w_) return;
    if (endMark != kNone) {
      // onWord sets an end mark only with at least 12 characters before it, so the 11 of "
      // <columns> " fit. In "select id, name, email from" the stretch has 17, and the result is
      // "select <columns> from".
      if (endMark <= w_) replace(st, mark, endMark, " <columns> ");
    } else if (!closed) {
      if (endPos < mark + 10) {
        // Too little text lies behind the mark to hold the 10 characters of " <columns>", so the
        // list is dropped without a marker.
        w_ = mark;
      } else {
        endWith(mark, " <columns>");
      }
      dropMarksAfter(st, mark);
    }
  }

  // In "from orders join customers on orders.id = customers.oid where" the digest has 50
  // characters between FROM and WHERE. The text " <tables: customers, orders> " has 29 and
  // replaces them.
  void rewriteTables(Stmt& st, size_t stopPos) {
    std::vector<std::string>& names = st.tables;
    // Makes the list independent of the order of the joins. A table named twice is listed twice.
    std::sort(names.begin(), names.end());
    std::string text = " <tables: ";
    for (const std::string& name : names) text.append(name).append(", ");
    // A subquery stood where a table name was awaited, so the list ends in dots.
    if (st.derived) {
      text += "...> ";
    } else {
      text.resize(text.size() - 2);
      text += "> ";
    }
    const size_t from = st.tablesFrom;
    if (from > w_) return;
    if (st.tablesEnd != kNone) {
      // Only a shorter list is written: " t " between FROM and WHERE has 3 characters and stays.
      if (st.tablesEnd <= w_ && text.size() < st.tablesEnd - from) replace(st, from, st.tablesEnd, text);
    } else if (stopPos > from && text.size() < stopPos - from) {
      endWith(from, text);
      dropMarksAfter(st, from);
    }
  }

  // ---- the scan ----------------------------------------------------------------------------

  End scanStatement(Stmt& st) {
    while (r_ < scanEnd_) {
      const char c = b_[r_];
      if (isWs(c)) {
        if (w_ > st.start && b_[w_ - 1] != ' ') b_[w_++] = ' ';
        ++r_;
        skipWs();
        continue;
      }
      const char n = r_ + 1 < scanEnd_ ? b_[r_ + 1] : '\0';
      if (c == '/' && n == '*') {
        if (mysql_ && versionComment(st)) continue;
        comment(r_);
        continue;
      }
      if ((c == '-' && n == '-' && r_ + 2 < scanEnd_ && isWs(b_[r_ + 2])) || (c == '#' && mysql_)) {
        lineComment();
        continue;
      }
      // Every other token ends the wait for a table name, except the ones that may be it.
      const bool expectTable = st.expectTable;
      st.expectTable = false;
      switch (c) {
        case '\'':
          literal(stringEnd(r_));
          continue;
        case '"':
          if (mysql_) {
            literal(stringEnd(r_));
            continue;
          }
          break;
        case 'x':
        case 'X':
        case 'b':
        case 'B':
        case 'n':
        case 'N':
          if (n == '\'') {
            literal(stringEnd(r_ + 1));
            continue;
          }
          word(st, expectTable);
          if (stopped_) return End::kStopped;
          continue;
        case '_': {
          const size_t q = introducedString();
          if (q != kNone) {
            literal(stringEnd(q));
            continue;
          }
          break;
        }
        case '`':
          if (mysql_) {
            quotedName(st, expectTable);
            if (stopped_) return End::kStopped;
            continue;
          }
          break;
        case '.':
          if (isDigit(n) && !endsWithWordOrMark(st) && number()) continue;
          if (st.inVersion) break;
          if (last(st) == ' ') {
            b_[w_ - 1] = '.';
          } else {
            b_[w_++] = '.';
          }
          ++r_;
          skipWs();
          continue;
        case '+':
        case '-':
          if (number()) continue;
          break;
        case ';':
          if (level_ == 0) {
            ++r_;
            return End::kSemicolon;
          }
          break;
        case '(':
          openParen(st, expectTable);
          if (stopped_) return End::kStopped;
          continue;
        case ')':
          if (st.depth == 0 && level_ > 0) {
            ++r_;
            return End::kCloseParen;
          }
          dropSpace(st);
          b_[w_++] = ')';
          ++r_;
          if (st.depth > 0) --st.depth;
          groupRule(st);
          continue;
        case '<':
        case '=':
        case '>':
          operatorChars(st, 1);
          continue;
        case '!':
        case ':':
          if (n == '=') {
            operatorChars(st, 2);
            continue;
          }
          break;
        case '*':
          if (n == '/') {
            b_[w_++] = '*';
            b_[w_++] = '/';
            r_ += 2;
            st.inVersion = false;
            continue;
          }
          break;
        default:
          if (isDigit(c)) {
            if (number()) continue;
            word(st, expectTable);
            if (stopped_) return End::kStopped;
            continue;
          }
          if (isLetter(c)) {
            word(st, expectTable);
            if (stopped_) return End::kStopped;
            continue;
          }
      }
      b_[w_++] = c;
      ++r_;
    }
    return End::kText;
  }

  void operatorChars(Stmt& st, size_t count) {
    dropSpace(st);
    for (size_t i = 0; i < count; ++i) b_[w_++] = b_[r_++];
    skipWs();
  }

  void literal(size_t end) {
    b_[w_++] = '?';
    r_ = end;
  }

  bool endsWithWordOrMark(const Stmt& st) const {
    const char d = last(st);
    return d == '?' || isWord(d);
  }

  // '/*!' + five digits + whitespace, version 10000..89999, keeps the comment open: its content
  // is digested and its '*/' copied.
  bool versionComment(Stmt& st) {
    if (scanEnd_ - r_ < 12 || b_[r_ + 2] != '!') return false;
    int version = 0;
    for (size_t i = r_ + 3; i < r_ + 8; ++i) {
      if (!isDigit(b_[i])) return false;
      version = version * 10 + (b_[i] - '0');
    }
    if (!isWs(b_[r_ + 8]) || version < 10000 || version > 89999) return false;
    std::memcpy(b_ + w_, "/*!?", 4);
    w_ += 4;
    r_ += 8;
    st.inVersion = true;
    return true;
  }

  // comment consumes the '/* ... */' comment at `at` (unterminated: the rest of the text) and
  // returns its end; its tags and body are collected.
  size_t commentEnd(size_t at) {
    const size_t body = at + 2;
    size_t close = kNone;
    for (size_t i = body; i + 1 < scanEnd_;) {
      // The search stops one byte before the end, so that b_[p + 1] lies within the scanned text.
      const void* star = std::memchr(b_ + i, '*', scanEnd_ - 1 - i);
      if (star == nullptr) break;
      const size_t p = static_cast<const char*>(star) - b_;
      if (b_[p + 1] == '/') {
        close = p;
        break;
      }
      i = p + 1;
    }
    const size_t bodyEnd = close == kNone ? scanEnd_ : close;
    commentBody(body, bodyEnd);
    return close == kNone ? scanEnd_ : close + 2;
  }
  void comment(size_t at) { r_ = commentEnd(at); }

  void lineComment() {
    // Unlike a block comment, a line comment is not passed to commentBody and gives no tags.
    const void* nl = std::memchr(b_ + r_, '\n', scanEnd_ - r_);
    if (nl == nullptr) {
      r_ = scanEnd_;
      return;
    }
    r_ = static_cast<const char*>(nl) - b_ + 1;
    skipWs();
  }

  // stringEnd returns the end of the quoted literal whose opening quote is at `at`: the next
  // quote of the same kind not preceded by an odd number of backslashes; a quote of either
  // kind after optional whitespace continues the literal. Unterminated: the end of the text.
  size_t stringEnd(size_t at) const {
    char q = b_[at];
    size_t i = at + 1;
    for (;;) {
      size_t close = kNone;
      for (size_t from = i; from < scanEnd_;) {
        const void* p = std::memchr(b_ + from, q, scanEnd_ - from);
        if (p == nullptr) break;
        const size_t pos = static_cast<const char*>(p) - b_;
        // Two backslashes stand for one, so only an odd count escapes the quote. The count stops
        // at the literal's first character and does not reach what lies before it.
        size_t slashes = 0;
        while (pos - slashes > i && b_[pos - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) {
          close = pos;
          break;
        }
        from = pos + 1;
      }
      if (close == kNone) return scanEnd_;
      size_t j = close + 1;
      while (j < scanEnd_ && isWs(b_[j])) ++j;
      // This also covers doubled quotes: 'it''s' is read as 'it' continued by 's' and ends as one
      // literal.
      if (j < scanEnd_ && (b_[j] == '\'' || (mysql_ && b_[j] == '"'))) {
        q = b_[j];
        i = j + 1;
        continue;
      }
      return close + 1;
    }
  }

  // introducedString: for '_' + letters/digits + optional whitespace + a quote, the position of
  // the quote; else kNone.
  size_t introducedString() const {
    size_t i = r_ + 1;
    while (i < scanEnd_ && isAlnum(b_[i])) ++i;
    if (i == r_ + 1) return kNone;
    while (i < scanEnd_ && isWs(b_[i])) ++i;
    if (i < scanEnd_ && (b_[i] == '\'' || (mysql_ && b_[i] == '"'))) return i;
    return kNone;
  }

  // numberEnd returns the end of the number literal at `at` (optional sign; 0x/0b and hex
  // digits; or digits, '.', digits and an exponent), or kNone when there is none or a word
  // character follows it.
  size_t numberEnd(size_t at) const {
    size_t i = at;
    if (b_[i] == '+' || b_[i] == '-') ++i;
    if (i >= scanEnd_) return kNone;
    // "0x1F" is a number. "0x" has no hex digit behind it, so only its 0 is taken, and the test at
    // the end refuses it because of the letter.
    if (b_[i] == '0' && i + 2 < scanEnd_ && (lower(b_[i + 1]) == 'x' || lower(b_[i + 1]) == 'b') && isHex(b_[i + 2])) {
      i += 2;
      while (i < scanEnd_ && isHex(b_[i])) ++i;
    } else {
      const size_t digits = i;
      while (i < scanEnd_ && isDigit(b_[i])) ++i;
      bool any = i > digits;
      if (i < scanEnd_ && b_[i] == '.') {
        size_t j = i + 1;
        while (j < scanEnd_ && isDigit(b_[j])) ++j;
        // "1." and ".5" both count; a lone "." does not.
        if (any || j > i + 1) {
          any = true;
          i = j;
        }
      }
      if (!any) return kNone;
      // The exponent needs a digit: "1e5" is one number, while "1e" stops before the letter and is
      // refused below.
      if (i < scanEnd_ && lower(b_[i]) == 'e') {
        size_t j = i + 1;
        if (j < scanEnd_ && (b_[j] == '+' || b_[j] == '-')) ++j;
        if (j < scanEnd_ && isDigit(b_[j])) {
          while (j < scanEnd_ && isDigit(b_[j])) ++j;
          i = j;
        }
      }
    }
    if (i < scanEnd_ && isWord(b_[i])) return kNone;
    return i;
  }

  // number applies the number rule at r_; false when no number starts there.
  bool number() {
    const size_t end = numberEnd(r_);
    if (end == kNone) return false;
    // The sign stays: whether it is an operator or part of the value is decided with the
    // canonical spacing, the same way for a server's digest text, which writes it apart.
    const char sign = b_[r_];
    if (sign == '+' || sign == '-') b_[w_++] = sign;
    b_[w_++] = '?';
    r_ = end;
    return true;
  }

  // copyName copies name characters from r_ up to `lim` with the case and numeric-run
  // treatment: a bare word stops at its first character that is not a word character or '$'; a
  // quoted name's content is processed up to `lim`.
  void copyName(const Stmt& st, size_t lim, bool quoted) {
    if (s_.ProtectEverything()) {
      while (r_ < lim && (quoted || isWord(b_[r_]) || b_[r_] == '$')) b_[w_++] = lower(b_[r_++]);
      return;
    }
    if (const re2::RE2* re = s_.Protect()) {
      re2::StringPiece match;
      const re2::StringPiece text(b_ + r_, lim - r_);
      if (re->Match(text, 0, text.size(), re2::RE2::ANCHOR_START, &match, 1) && !match.empty()) {
        for (size_t i = 0; i < match.size(); ++i) b_[w_++] = lower(b_[r_++]);
      }
    }
    // The positions are kept in locals: the stores into the buffer could otherwise change them.
    char* const b = b_;
    const bool hexOn = hexOn_;
    size_t r = r_, w = w_;
    char prev = '\0';
    while (r < lim) {
      const char c = b[r];
      if (isDigit(c) || (hexOn && prev == '_' && isHexLetter(c) && hexLettersThenDigit(r, lim))) {
        r_ = r;
        w_ = w;
        numericRun(st, lim);
        r = r_;
        w = w_;
        prev = '?';
        continue;
      }
      if (!quoted && !isWord(c) && c != '$') break;
      b[w++] = lower(c);
      prev = c;
      ++r;
    }
    r_ = r;
    w_ = w;
  }

  bool hexLettersThenDigit(size_t at, size_t lim) const {
    size_t i = at;
    while (i < lim && isHexLetter(b_[i])) ++i;
    return i < lim && isDigit(b_[i]);
  }

  void numericRun(const Stmt& st, size_t lim) {
    size_t e = r_;
    if (hexOn_) {
      while (e < lim && isHex(b_[e])) ++e;
      const size_t runLength = e - r_;
      size_t k = 0;
      while (w_ - k > st.start && (isHex(b_[w_ - k - 1]) || b_[w_ - k - 1] == '?')) ++k;
      // Hex letters already written before the run are taken back if they or the run are longer
      // than one character. "table5" gives "table?", "table12" gives "tabl?", and "abc1" is only
      // "?".
      if (k > 1 || runLength > 1) {
        w_ -= k;
      } else if (k == 1 && b_[w_ - 1] == '?') {
        --w_;
      }
    } else {
      while (e < lim && isDigit(b_[e])) ++e;
    }
    b_[w_++] = '?';
    r_ = e;
  }

  // word applies the identifier rule to the bare word at r_.
  void word(Stmt& st, bool expectTable) {
    size_t start = w_;
    copyName(st, identEnd_, false);
    if (w_ > limit_) {
      // The word crossed the length limit: cut back to before the last character that cannot
      // be part of a word ('$' counts: a word may hold it). A protected match may hold other
      // characters, so the limit is enforced last.
      size_t p = w_;
      while (p > 0 && (isWord(b_[p - 1]) || b_[p - 1] == '?' || b_[p - 1] == '$')) --p;
      // Drops the character before the word too. With a limit of 18, "select id from customers"
      // reaches 24 characters; p stops at 15, behind the space, and w_ becomes 14: "select id
      // from".
      w_ = std::min(p > 0 ? p - 1 : 0, limit_);
      // Ends the scan. onWord is not called, so the dropped word sets no marks.
      r_ = std::max(r_, scanEnd_);
      return;
    }
    // numericRun can take back characters written before this word, and literalWords can shorten
    // it. Without both clamps the word's length, w_ - start, could wrap around.
    start = std::min(start, w_);
    if (!s_.ProtectEverything()) literalWords(st);
    onWord(st, std::min(start, w_), expectTable);
  }

  // literalWords turns a word ending in "true" or "false", or a "null" compared with '=', into
  // '?'.
  void literalWords(const Stmt& st) {
    const size_t len = w_ - st.start;
    auto endsWith = [&](std::string_view s) {
      return len >= s.size() && std::memcmp(b_ + w_ - s.size(), s.data(), s.size()) == 0;
    };
    // len is the length of the statement's digest and not of the word: "a=true" becomes "a=?", but
    // a statement that is only "true" stays. "is null" stays as well, since no '=' precedes it.
    if (len >= 6 && endsWith("true")) {
      w_ -= 4;
    } else if (len >= 7 && endsWith("false")) {
      w_ -= 5;
    } else if (len >= 6 && endsWith("null") && (b_[w_ - 5] == '=' || (b_[w_ - 5] == ' ' && b_[w_ - 6] == '='))) {
      w_ -= 4;
    } else {
      return;
    }
    b_[w_++] = '?';
  }

  // plainNameEnd: for a backquoted name at `at` whose content is a plain word (word characters,
  // and '$' after the first when `dollar`), the position of its closing backquote; else kNone.
  size_t plainNameEnd(size_t at, bool dollar) const {
    size_t e = at + 1;
    if (e >= scanEnd_ || !isWord(b_[e])) return kNone;
    while (e < scanEnd_ && (isWord(b_[e]) || (dollar && b_[e] == '$'))) ++e;
    if (e >= scanEnd_ || b_[e] != '`' || (e + 1 < scanEnd_ && b_[e + 1] == '`')) return kNone;
    return e;
  }

  // A name that needs no quoting is read as the bare word it stands for, so that the quotes a
  // server puts around every identifier in its digest text change nothing.
  void quotedName(Stmt& st, bool expectTable) {
    if (const size_t close = plainNameEnd(r_, true); close != kNone) {
      ++r_;
      word(st, expectTable);
      if (r_ == close) ++r_;
      return;
    }
    const size_t start = w_;
    b_[w_++] = '`';
    ++r_;
    // The name ends at a backquote that is not doubled.
    size_t close = kNone;
    for (size_t i = r_; i < scanEnd_;) {
      const void* p = std::memchr(b_ + i, '`', scanEnd_ - i);
      if (p == nullptr) break;
      const size_t pos = static_cast<const char*>(p) - b_;
      if (pos + 1 < scanEnd_ && b_[pos + 1] == '`') {
        i = pos + 2;
        continue;
      }
      close = pos;
      break;
    }
    const size_t contentEnd = close == kNone ? scanEnd_ : close;
    copyName(st, contentEnd, true);
    if (close != kNone) {
      b_[w_++] = '`';
      r_ = close + 1;
    }
    if (expectTable) st.tables.emplace_back(b_ + start, w_ - start);
  }

  // ---- parentheses -------------------------------------------------------------------------

  bool digestEndsWith(const Stmt& st, size_t end, std::string_view s, bool boundary) const {
    // The comparison stays inside the statement. `boundary` keeps "join (" from passing for "in
    // (".
    if (end - st.start < s.size() || std::memcmp(b_ + end - s.size(), s.data(), s.size()) != 0) return false;
    const size_t before = end - s.size();
    return !boundary || before == 0 || !isWord(b_[before - 1]);
  }

  bool selectAt(size_t i) const {
    static constexpr std::string_view kSelect = "select";
    // Looks at unread text, which may still be in upper case. A longer word such as "selected" is
    // refused.
    if (scanEnd_ - i < kSelect.size()) return false;
    for (size_t k = 0; k < kSelect.size(); ++k)
      if (lower(b_[i + k]) != kSelect[k]) return false;
    return i + kSelect.size() == scanEnd_ || !isWord(b_[i + kSelect.size()]);
  }

  void openParen(Stmt& st, bool expectTable) {
    b_[w_++] = '(';
    ++r_;
    // The first '(' behind INSERT or REPLACE opens the column list. If the rewrite applies, the
    // scan ends here and "insert into t (a, b) values" becomes "insert into t (...)". The flag is
    // cleared either way, so no later parenthesis is tried.
    if (st.insArmed) {
      st.insArmed = false;
      if (room() >= 4 && (ins_ == Mode::kOn || insertTextMatches(st))) {
        suffix = "...)";
        stoppedByInsert = true;
        stopped_ = true;
        return;
      }
    }
    // Leaves out one space before the '(', so that "in(" and "in (" are recognised alike.
    size_t before = w_ - 1;
    if (before > st.start && b_[before - 1] == ' ') --before;
    if (digestEndsWith(st, before, "in", true)) {
      inList(st);
      return;
    }
    // "field" is matched without a word boundary, so a name that merely ends in it counts too.
    if (digestEndsWith(st, before, "values", true) || digestEndsWith(st, before, "value", true) ||
        digestEndsWith(st, before, "field", false)) {
      valueGroup(st);
      return;
    }
    skipWs();
    if (r_ < scanEnd_ && selectAt(r_) && level_ + 1 < kMaxLevels) {
      subquery(st, expectTable);
      return;
    }
    deeper(st);
  }

  void deeper(Stmt& st) {
    ++st.depth;
    // Clearing the entry limits the comparison to siblings inside the same parenthesis.
    if (st.depth < kGroupDepths) st.groupEnd[st.depth] = kNone;
  }

  // The group rule: a stretch equal to the one before the previous sibling's end is removed,
  // so a run of identical groups keeps its first two.
  void groupRule(Stmt& st) {
    if (st.depth >= kGroupDepths) return;
    // In "(a), (a), (a)" the first two groups end at 3 and 8. At the third ')' w_ is 13 and len is
    // 5; the bytes from 3 and from 8 are both ", (a)", so w_ goes back to 8.
    const size_t prev = st.groupEnd[st.depth];
    if (prev != kNone && prev <= w_) {
      const size_t len = w_ - prev;
      // The first test keeps the subtraction within the statement. At the second group of that
      // example prev is 3 and len 5, so nothing is compared.
      if (prev >= st.start + len && std::memcmp(b_ + prev - len, b_ + prev, len) == 0) {
        w_ = prev;
        return;
      }
    }
    st.groupEnd[st.depth] = w_;
  }

  void subquery(Stmt& parent, bool expectTable) {
    if (expectTable) parent.derived = true;
    // The subquery gets its own marks, depth and groups, starting behind the '('. Its rewrites
    // therefore change only text behind the parent's marks.
    Stmt st(w_);
    ++level_;
    const End e = scanStatement(st);
    if (e != End::kStopped) finishStatement(st, e, scanEnd_, e == End::kCloseParen ? r_ - 1 : scanEnd_);
    --level_;
    // The text ended inside the subquery or the scan was stopped. No ')' was read, so none is
    // written.
    if (e != End::kCloseParen) return;
    if (w_ > limit_) {
      // Keep what fits, up to and including its last space.
      size_t p = limit_;
      while (p > st.start && b_[p - 1] != ' ') --p;
      w_ = p;
      return;
    }
    if (room() > 0 && w_ < r_) {
      b_[w_++] = ')';
      groupRule(parent);
    }
  }

  // The elements of an IN list: literals vanish, names and operators stay.
  void inList(Stmt& st) {
    const size_t inside = w_;
    bool any = false;
    bool first = true;
    while (r_ < scanEnd_) {
      const char c = b_[r_];
      const char n = r_ + 1 < scanEnd_ ? b_[r_ + 1] : '\0';
      if (isWs(c)) {
        ++r_;
        continue;
      }
      if (c == '/' && n == '*') {
        comment(r_);
        continue;
      }
      if (c == ')') {
        ++r_;
        if (any && w_ == inside) b_[w_++] = '?';
        b_[w_++] = ')';
        groupRule(st);
        return;
      }
      if (first && selectAt(r_) && level_ + 1 < kMaxLevels) {
        subquery(st, false);
        return;
      }
      first = false;
      any = true;
      const size_t numEnd = c == '+' || c == '-' || c == '.' || isDigit(c) ? numberEnd(r_) : kNone;
      if (numEnd != kNone) {
        r_ = numEnd;
      } else if (c == '\'' || (mysql_ && c == '"')) {
        r_ = stringEnd(r_);
      } else if ((lower(c) == 'x' || lower(c) == 'b' || lower(c) == 'n') && n == '\'') {
        r_ = stringEnd(r_ + 1);
      } else if (c == '_' && introducedString() != kNone) {
        r_ = stringEnd(introducedString());
      } else if (c == '?' || c == ',') {
        ++r_;
      } else if (c == '`' && mysql_ && plainNameEnd(r_, false) != kNone) {
        ++r_;
        inListWord(true);
      } else if (c == '`' && mysql_) {
        quotedName(st, false);
      } else if (std::strchr("*+-/<=>%", c) != nullptr && c != '\0') {
        b_[w_++] = c;
        ++r_;
      } else if (isWord(c)) {
        inListWord(false);
      } else {
        break;
      }
    }
    deeper(st);  // the list is read as ordinary parentheses from here
  }

  // inListWord reads the word at r_; `quoted`: it is the content of a plain backquoted name,
  // whose closing backquote is skipped too.
  void inListWord(bool quoted) {
    size_t e = r_;
    while (e < scanEnd_ && isWord(b_[e])) ++e;
    const std::string_view word(b_ + r_, e - r_);
    const bool isNull = word.size() == 4 && lower(word[0]) == 'n' && lower(word[1]) == 'u' && lower(word[2]) == 'l' &&
                        lower(word[3]) == 'l';
    r_ = quoted ? e + 1 : e;
    if (isNull) return;
    std::string name = NormaliseTagText(word, true);
    if (name.empty()) return;
    if (name.back() == '_') name.back() = '?';
    std::memcpy(b_ + w_, name.data(), name.size());  // never longer than the word
    w_ += name.size();
    size_t j = r_;
    while (j < scanEnd_ && isWs(b_[j])) ++j;
    if (j < scanEnd_ && b_[j] == ',') {
      b_[w_++] = ',';
      r_ = j + 1;
    }
  }

  // A run of value groups "(...), (...)" becomes "?)".
  void valueGroup(Stmt& st) {
    // Starts behind the '(' already written; later groups fold into this first one, so "values (1,
    // 'a'), (2, 'b')" gives "values (?)". Nothing is written until r_ has caught up with i.
    int depth = 1;
    bool content = false, closedAny = false, comma = false;
    size_t i = r_;
    while (i < scanEnd_) {
      const char c = b_[i];
      if (depth > 0) {
        if (c == '(') {
          ++depth;
          content = true;
          ++i;
        } else if (c == ')') {
          if (--depth == 0) closedAny = true;
          ++i;
        } else if (c == '\'' || (mysql_ && (c == '"' || c == '`'))) {
          // Jumps over the quoted text as a whole, since a ')' inside it closes nothing.
          i = c == '`' ? backquoteEnd(i) : stringEnd(i);
          content = true;
        } else if (c == '/' && i + 1 < scanEnd_ && b_[i + 1] == '*') {
          i = commentEnd(i);
          content = true;
        } else {
          if (!isWs(c)) content = true;
          ++i;
        }
        continue;
      }
      if (c == ',') {
        // Remembers a comma that no further group has followed yet; it is written back behind the
        // ')'.
        comma = true;
      } else if (c == '(') {
        depth = 1;
        comma = false;
      } else if (!isWs(c) && endsValueGroups(i)) {
        break;
      }
      ++i;
    }
    // Keeps the space before the next token: "values (1) on" gives "values (?) on".
    const bool wsBefore = i < scanEnd_ && closedAny && depth == 0 && isWs(b_[i - 1]);
    r_ = i;
    if (content) b_[w_++] = '?';
    // The text broke off inside the first group.
    if (!closedAny) return;
    b_[w_++] = ')';
    if (depth == 0) {
      if (comma) b_[w_++] = ',';
      if (wsBefore) b_[w_++] = ' ';
    }
    groupRule(st);
  }

  bool endsValueGroups(size_t i) const {
    const char c = b_[i];
    if (isWord(c) || c == ')') return true;
    if (c == '!') return i + 1 < scanEnd_ && b_[i + 1] == '=';
    return std::strchr("'\"#%*+-/;<=>`", c) != nullptr && c != '\0';
  }

  size_t backquoteEnd(size_t at) const {
    // Doubled backquotes need no care here: valueGroup meets the second one as a new opening
    // quote.
    const void* p = std::memchr(b_ + at + 1, '`', scanEnd_ - at - 1);
    return p == nullptr ? scanEnd_ : static_cast<const char*>(p) - b_ + 1;
  }

  // The INSERT columns expression sees the digest so far followed by the unread text up to the
  // scan end.
  bool insertTextMatches(const Stmt& st) const {
    // Leaves out the bytes between w_ and r_, which are consumed. The unread part keeps its
    // original case unless Digest has folded the text for triggers.
    std::string text(b_ + st.start, w_ - st.start);
    if (r_ < scanEnd_) text.append(b_ + r_, scanEnd_ - r_);
    return re2::RE2::PartialMatch(text, *s_.RewriteRegexp(Rewrite::kInsertColumns));
  }

  // ---- keywords ----------------------------------------------------------------------------

  void onWord(Stmt& st, size_t start, bool expectTable) {
    // The word is seen as it stands in the digest, lower-cased and with its numbers replaced.
    // Marks set to w_ lie behind the word, marks set to start before it.
    const std::string_view word(b_ + start, w_ - start);
    if (expectTable) st.tables.emplace_back(word);
    const bool first = !st.sawWord;
    st.sawWord = true;
    const Kw k = classify(word);
    // The first word settles the kind of statement. EXPLAIN leaves selPossible on, so a SELECT
    // behind it still gets its mark.
    if (first) {
      if (k == Kw::kSelect) {
        selectWord(st);
      } else if (k == Kw::kExplain) {
        st.explain = true;
      } else {
        st.selPossible = false;
      }
      if (k == Kw::kUpdate && upd_ != Mode::kOff) st.updMark = w_;
      if ((k == Kw::kInsert || k == Kw::kReplace) && ins_ != Mode::kOff) st.insArmed = true;
      return;
    }
    switch (k) {
      case Kw::kNone:
        return;
      case Kw::kSelect:
        selectWord(st);
        return;
      case Kw::kFrom:
        // Only a FROM at the SELECT's own depth ends the columns; the one in "extract(year from
        // d)" lies deeper.
        if (st.selMark != kNone && st.fromMark == kNone && st.selPossible && st.depth == st.selDepth) {
          // The replacement has 11 characters and must not be longer than the columns. "select a
          // from" has 3 between the words, so the rewrite is given up.
          if (start - st.selMark < 12) {
            st.selPossible = false;
          } else {
            st.fromMark = start;
          }
        }
        tableStart(st);
        return;
      case Kw::kJoin:
        tableStart(st);
        return;
      case Kw::kSet:
        // Only the first SET outside parentheses moves the mark.
        if (st.updMark != kNone && !st.updSet && st.depth == 0) {
          st.updSet = true;
          st.updMark = w_;
        }
        if (st.insArmed) insertSet(st);
        return;
      case Kw::kWhere:
        if (st.updMark != kNone && st.updEnd == kNone && st.updPossible && st.depth == 0) {
          if (start - st.updMark < 12) {
            st.updPossible = false;
          } else {
            st.updEnd = start;
          }
        }
        // The first WHERE counts at whatever parenthesis depth it stands, unlike the column marks.
        if (where_ != Mode::kOff && st.whereMark == kNone) st.whereMark = w_;
        tableEnd(st, start);
        return;
      case Kw::kLimit:
      case Kw::kGroup:
      case Kw::kOrder:
      case Kw::kHaving:
        whereEnd(st, start);
        tableEnd(st, start);
        return;
      case Kw::kUnion:
      case Kw::kIntersect:
      case Kw::kFor:
      case Kw::kLock:
      case Kw::kExcept:
      case Kw::kInto:
      case Kw::kFetch:
      case Kw::kWindow:
      case Kw::kOffset:
      case Kw::kProcedure:
        // These words end the conditions but not the table list, so a FROM behind UNION can still
        // add to it.
        whereEnd(st, start);
        return;
      case Kw::kCase:
        // Nested CASEs only raise the level; the outermost one sets the mark.
        if (case_ && st.caseLevel++ == 0) {
          st.caseMark = w_;
          st.caseDepth = st.depth;
        }
        return;
      case Kw::kEnd:
        // Acts at the END that closes the outermost CASE, if it stands at the same depth: "case
        // when a=1 then 2 end" becomes "case~end". The last test makes sure that the 4 new
        // characters lie within what was written.
        if (case_ && st.caseLevel > 0 && --st.caseLevel == 0 && st.depth == st.caseDepth && st.caseMark != kNone &&
            st.caseMark + 4 <= w_) {
          w_ = st.caseMark;
          std::memcpy(b_ + w_, "~end", 4);
          w_ += 4;
        }
        return;
      default:
        return;
    }
  }

  void selectWord(Stmt& st) {
    if (!st.selectSeen) {
      st.selectSeen = true;
      st.tablesDepth = st.depth;
    }
    if (sel_ != Mode::kOff && st.selPossible && st.selMark == kNone) {
      st.selMark = w_;
      st.selDepth = st.depth;
    }
  }

  void tableStart(Stmt& st) {
    // Without a SELECT there is no list, so DELETE FROM collects no tables. The list is also
    // closed for good once tableEnd has run.
    if (tables_ == Mode::kOff || !st.selectSeen || st.inVersion || st.tablesDone || st.depth != st.tablesDepth) return;
    if (st.tablesFrom == kNone) st.tablesFrom = w_;
    st.expectTable = true;
  }

  void tableEnd(Stmt& st, size_t start) {
    if (st.tablesFrom == kNone || st.tablesDone || st.depth != st.tablesDepth) return;
    st.tablesEnd = start;
    st.tablesDone = true;
  }

  void whereEnd(Stmt& st, size_t start) {
    // The first ending word counts; a later one must not stretch the conditions.
    if (st.whereMark != kNone && st.whereEnd == kNone) st.whereEnd = start;
  }

  void insertSet(Stmt& st) {
    st.insArmed = false;
    // The suffix needs 10 characters of room. "insert into t set a=1" becomes "insert into t set
    // <columns>", and the scan stops.
    if (room() < 10 || (ins_ == Mode::kRegexp && !insertTextMatches(st))) return;
    suffix = " <columns>";
    stoppedByInsert = true;
    stopped_ = true;
  }

  // ---- comments and tags -------------------------------------------------------------------

  void commentBody(size_t from, size_t to) {
    prepare(b_, from, to);  // the body is unread text, free to change
    if (flags_ & kCollectComments && to > from) {
      std::string& text = out_.comments;
      if (text.empty()) text = "/* ";
      text.append(b_ + from, to - from);
      if (text.back() != ' ') text += ' ';
    }
    if (to > from && isWs(b_[to - 1])) --to;
    extractTags(std::string_view(b_ + from, to - from));
  }

  void extractTags(std::string_view body) {
    auto isSeparator = [&](char c) { return separators_.find(c) != std::string::npos; };
    auto isNameChar = [](char c) { return isWord(c) || c == '-' || c == '.'; };
    size_t pos = 0;
    while (pos < body.size()) {
      // With the delimiters "=," the body "app='web',env=prod" has its first separator at 3. The
      // name is "app", the value runs to the comma, and pos then stands on "env". A separator
      // right at pos ends the search.
      const size_t sep = body.find_first_of(separators_, pos);
      if (sep == std::string_view::npos || sep == pos) return;
      size_t nameStart = sep;
      while (nameStart > pos && isNameChar(body[nameStart - 1])) --nameStart;
      if (nameStart == sep) {
        pos = sep + 1;
        continue;
      }
      // With ':' as separator, "a::b" is no tag, and both colons are skipped.
      if (sep + 1 < body.size() && isSeparator(body[sep + 1])) {
        pos = sep + 2;
        continue;
      }
      const bool bracketed = nameStart > 0 && body[nameStart - 1] == '[';
      size_t valueEnd = body.find_first_of(splitters_, sep + 1);
      pos = valueEnd == std::string_view::npos ? body.size() : valueEnd + 1;
      if (valueEnd == std::string_view::npos) valueEnd = body.size();
      std::string_view value = body.substr(sep + 1, valueEnd - sep - 1);
      // In "[app=web]" the last bracket belongs to the pair and not to the value; it goes only if
      // a '[' stood right before the name.
      if (bracketed && !value.empty() && value.back() == ']') value.remove_suffix(1);
      addTag(body.substr(nameStart, sep - nameStart), value);
    }
  }

  void addTag(std::string_view rawName, std::string_view rawValue) {
    // Peels whitespace and quotes in turn, so a value in several layers of quotes comes down to
    // its core. Two characters are needed for a pair, so a lone quote ends the loop.
    for (;;) {
      while (!rawValue.empty() && isWs(rawValue.front())) rawValue.remove_prefix(1);
      while (!rawValue.empty() && isWs(rawValue.back())) rawValue.remove_suffix(1);
      const char q = rawValue.empty() ? '\0' : rawValue.front();
      if (rawValue.size() < 2 || (q != '"' && q != '\'' && q != '`') || rawValue.back() != q) break;
      rawValue = rawValue.substr(1, rawValue.size() - 2);
    }
    Tag tag{NormaliseTagText(rawName, flags_ & kDigestTagNames), NormaliseTagText(rawValue, flags_ & kDigestTagValues)};
    // Tested after normalising, so the tag lists are compared with the name as it is reported.
    if (tag.Name.empty() || tag.Value.empty() || !s_.TagAllowed(tag.Name)) return;
    out_.tags.push_back(std::move(tag));
  }

  // ---- state -------------------------------------------------------------------------------

  char* const b_;
  const size_t scanEnd_;
  const size_t identEnd_;
  const size_t limit_;
  const uint32_t flags_;
  const bool mysql_;
  const bool hexOn_;
  const Settings& s_;
  Output& out_;
  const std::string separators_;
  const std::string splitters_;
  Mode sel_, upd_, ins_, tables_, where_;
  bool case_;

  size_t r_ = 0;  // read position
  size_t w_ = 0;  // write position, never ahead of r_ while the scan runs
  // Number of subqueries around the current statement, 0 at the top level.
  int level_ = 0;
  // Set by openParen and insertSet. scanStatement tests it right after the calls that can set it
  // and returns kStopped.
  bool stopped_ = false;
};

// fold lower-cases the text, turns whitespace into spaces and runs of spaces into one; returns
// the new length.
size_t fold(char* b, size_t n) {
  // Works in place, because w never passes r: "SELECT  1" becomes "select 1".
  size_t w = 0;
  for (size_t r = 0; r < n; ++r) {
    const char c = isWs(b[r]) ? ' ' : lower(b[r]);
    if (c == ' ' && w > 0 && b[w - 1] == ' ') continue;
    b[w++] = c;
  }
  return w;
}

std::string foldText(std::string_view s) {
  // Triggers are folded like the text they are searched in, so that both are compared in the same
  // form.
  std::string t(s);
  t.resize(fold(t.data(), t.size()));
  return t;
}

// ---- canonical form ----------------------------------------------------------------------------
//
// The scan keeps the spacing the text had; a server's digest text (DIGEST_TEXT) has a space
// between every two tokens and writes value lists in its own short forms. canonicalForm rewrites
// the scanned digest so that both read the same:
// - no space before ',' ')' '.', none after '(' '.', exactly one after ','; comparison and
//   assignment operators without spaces ("<>" is written "!=");
// - a space before '(' only after a keyword or after the table name of INTO/TABLE
//   ("in (?)", "insert into t (a, b)", but "count(*)");
// - '+' and '-' after a name, value or ')' are binary operators, written " - "; elsewhere they are
//   signs, dropped before a value ("a=-1", "a = - ?" give "a=?") and kept before anything else
//   ("-c"); '*', '/' and '%' after a name, value or ')' are written " * ";
// - two or more values separated by commas ("?, ?", "null, ?") become "?, ...", adjacent values
//   one '?', a parenthesised list "(?, ...)" or "(...)" becomes "(?)" and a run of "(?)" groups
//   separated by commas one "(?)".
// Markers of the rewrites ("<columns>", "<tables: ...>", "<conditions>") are copied as they are.

// Keywords after which '(' is preceded by a space and '+'/'-' are signs.
constexpr std::string_view kExpressionKeywords[] = {
    "against", "all",      "and",   "any",       "as",        "between", "by",     "case",    "default", "distinct",
    "div",     "each",     "else",  "elseif",    "escape",    "except",  "exists", "from",    "having",  "if",
    "in",      "interval", "into",  "intersect", "is",        "join",    "like",   "limit",   "mod",     "not",
    "offset",  "on",       "or",    "over",      "partition", "regexp",  "return", "returns", "rlike",   "row",
    "select",  "set",      "some",  "table",     "then",      "union",   "until",  "using",   "value",   "values",
    "when",    "where",    "while", "with",      "xor",
};

bool isExpressionKeyword(std::string_view w) {
  static constexpr auto sorted = [] {
    std::array<std::pair<uint64_t, uint64_t>, std::size(kExpressionKeywords)> a{};
    std::transform(std::begin(kExpressionKeywords), std::end(kExpressionKeywords), a.begin(), keywordKey);
    std::sort(a.begin(), a.end());
    return a;
  }();
  return w.size() <= 16 && std::binary_search(sorted.begin(), sorted.end(), keywordKey(w));
}

// Byte classes of the canonical step, one table lookup per byte.
enum : uint8_t { kNameByte = 1, kOperatorByte = 2 };

constexpr std::array<uint8_t, 256> kCanonicalClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kClass[c] & (kDigit | kUpper | kLower | kUnderscore)) t[c] = kNameByte;
  t['$'] = t['?'] = kNameByte;
  for (char c : std::string_view("<=>!:")) t[uint8_t(c)] = kOperatorByte;
  return t;
}();

inline bool isNameByte(char c) { return kCanonicalClass[uint8_t(c)] & kNameByte; }

// The canonical step leaves most OLTP digests, and long stretches of the others, as they are:
// words and values joined by single spaces, ", ", '.' and operators. canonicalEnd finds where
// such a stretch ends in one pass over pairs of adjacent bytes, so that a digest made of one
// skips the step and the step copies the others in one go. It may stop early, never late.
enum PairByte : uint8_t { kpOther, kpName, kpValue, kpL, kpI, kpUnderscore, kpSpace, kpComma, kpDot, kpOp, kpLess };
enum PairVerdict : uint8_t { kGood, kLook, kBad };

constexpr std::array<uint8_t, 256> kPairByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    if (kCanonicalClass[c] & kNameByte) t[c] = kpName;
  t['?'] = kpValue;
  t['l'] = kpL;  // ends "null"
  t['i'] = kpI;  // ends "sql_tsi"
  t['_'] = kpUnderscore;
  t[' '] = kpSpace;
  t[','] = kpComma;
  t['.'] = kpDot;
  for (char c : std::string_view("=>!:")) t[uint8_t(c)] = kpOp;
  t['<'] = kpLess;
  return t;
}();

constexpr bool isNamePair(uint8_t k) { return k >= kpName && k <= kpUnderscore; }

// kPairVerdict[a * 16 + b] judges byte kind `a` followed by byte kind `b`. kLook asks for a
// closer look: "? ?" and "?, ?" (values the step merges), "sql_tsi_", "<>" and the markers.
constexpr std::array<uint8_t, 256> kPairVerdict = [] {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  auto set = [&](uint8_t a, uint8_t b, PairVerdict v) { t[a * 16 + b] = v; };
  for (uint8_t name = kpName; name <= kpUnderscore; ++name) {
    for (uint8_t b = kpName; b <= kpUnderscore; ++b) set(name, b, kGood);
    for (uint8_t b : {kpSpace, kpComma, kpDot, kpOp, kpLess}) set(name, b, kGood);
    for (uint8_t a : {kpSpace, kpDot, kpOp}) set(a, name, kGood);
    set(kpLess, name, kLook);
  }
  set(kpI, kpUnderscore, kLook);
  set(kpValue, kpSpace, kLook);
  set(kpValue, kpComma, kLook);
  set(kpL, kpComma, kLook);
  set(kpComma, kpSpace, kGood);
  set(kpOp, kpOp, kGood);
  set(kpOp, kpLess, kGood);
  set(kpLess, kpLess, kGood);
  set(kpLess, kpOp, kLook);
  return t;
}();

// canonicalEnd returns the end of the stretch from `from` (> 0) that the canonical step writes as
// it stands: every pair of adjacent bytes from d[from - 1] on up to there is good.
size_t canonicalEnd(std::string_view d, size_t from) {
  const size_t n = d.size();
  auto kind = [&](size_t i) { return kPairByte[uint8_t(d[i])]; };
  auto startsValue = [&](size_t j) { return j < n && (d[j] == '?' || d.substr(j).starts_with("null")); };
  uint8_t left = kind(from - 1);
  for (size_t i = from; i < n; ++i) {
    const uint8_t right = kind(i);
    const uint8_t verdict = kPairVerdict[left * 16 + right];
    left = right;
    if (verdict == kGood) [[likely]]
      continue;
    if (verdict == kBad) return i;
    const char a = d[i - 1], b = d[i];
    if (a == '?' && b == ' ' && i + 1 < n && d[i + 1] == '?') return i;
    if (b == ',' && (a == '?' || d.substr(0, i).ends_with("null")) && startsValue(i + 2)) return i;
    if (a == 'i' && d.substr(0, i).ends_with("sql_tsi")) return i;
    if (a == '<' && (b == '>' || b == 'c' || b == 't')) return i;
  }
  return n;
}

bool isCanonical(std::string_view d) {
  const size_t n = d.size();
  return n == 0 ||
         (isNamePair(kPairByte[uint8_t(d[0])]) && isNamePair(kPairByte[uint8_t(d[n - 1])]) && canonicalEnd(d, 1) == n);
}

class Canonical {
 public:
  // REQUIRES: `out` has room for three times the digest's length plus 8 characters.
  explicit Canonical(char* out) : o_(out) {}
  size_t Size() const { return n_; }

  void Run(std::string_view d) {
    size_t i = 0;
    const size_t n = d.size();
    while (i < n) {
      const char c = d[i];
      const uint8_t k = kCanonicalClass[uint8_t(c)];
      if (k & kNameByte) {
        i = name(d, i);
        if (prev_ == kName && into_ == 0 && i < n) i = asItStands(d, i);
        continue;
      }
      if (c == ' ') {
        sp_ = true;
        ++i;
        continue;
      }
      const char next = i + 1 < n ? d[i + 1] : '\0';
      size_t markerLength = 0;
      if (c == '`') {
        size_t e = i + 1;
        for (;;) {
          while (e < n && d[e] != '`') ++e;
          if (e + 1 < n && d[e + 1] == '`') {
            e += 2;
            continue;
          }
          break;
        }
        e = std::min(n, e + 1);
        token(d.substr(i, e - i), kName);
        i = e;
      } else if (c == '<' && (markerLength = marker(d.substr(i))) != 0) {
        token(d.substr(i, markerLength), kName);
        i += markerLength;
      } else if (c == '/' && next == '*') {
        // Version comment: "/*!" then its version '?', which is no value of a list.
        const size_t len = i + 3 < n && d[i + 2] == '!' && d[i + 3] == '?' ? 4 : 2;
        token(d.substr(i, len), kOther);
        i += len;
      } else if (c == '*' && next == '/') {
        token(d.substr(i, 2), kOther);
        i += 2;
      } else if ((k & kOperatorByte) || c == '\0') {
        size_t e = i + 1;
        while (e < n && (kCanonicalClass[uint8_t(d[e])] & kOperatorByte)) ++e;
        const std::string_view op = d.substr(i, e - i);
        put(op == "<>" ? std::string_view("!=") : op, false);
        prev_ = kOp;
        i = e;
      } else if (c == '.' && next == '.' && i + 2 < n && d[i + 2] == '.') {
        token(d.substr(i, 3), kEllipsis);
        i += 3;
      } else {
        i = punctuation(d, i);
      }
    }
  }

 private:
  enum Kind : uint8_t { kStart, kName, kValue, kNull, kEllipsis, kOpen, kClose, kComma, kOp, kSign, kDot, kOther };

  static size_t marker(std::string_view s) {
    for (std::string_view m : {"<columns>", "<conditions>", "<tables"}) {
      if (s.starts_with(m)) {
        const size_t close = s.find('>');
        return close == std::string_view::npos ? s.size() : close + 1;
      }
    }
    return 0;
  }

  // asItStands copies the stretch after a word that the step would write as it stands, up to the
  // end of its last word, and returns its end. A stretch with INTO or TABLE is left to the step.
  size_t asItStands(std::string_view d, size_t from) {
    size_t end = canonicalEnd(d, from);
    auto isName = [&](size_t i) { return isNamePair(kPairByte[uint8_t(d[i])]); };
    if (end < d.size() && isName(end)) {
      while (end > from && isName(end - 1)) --end;  // the stretch stopped inside a word
    }
    while (end > from && !isName(end - 1)) --end;
    if (end == from) return from;
    const std::string_view stretch = d.substr(from, end - from);
    if (stretch.find("into") != std::string_view::npos || stretch.find("table") != std::string_view::npos) return from;
    size_t word = end;
    while (isName(word - 1)) --word;
    std::memcpy(o_ + n_, stretch.data(), stretch.size());
    const size_t wordAt = n_ + (word - from);
    n_ += stretch.size();
    word_ = d.substr(word, end - word);
    prev_ = word_ == "?" ? kValue : word_ == "null" ? kNull : kName;
    if (prev_ != kName) {
      valueAt_ = wordAt;
      word_ = {};
    }
    return end;
  }

  bool binaryLeft() const {
    return (prev_ == kName && !isExpressionKeyword(word_)) || prev_ == kValue || prev_ == kNull || prev_ == kEllipsis ||
           prev_ == kClose;
  }

  // put writes `s` after one space when `space`.
  void put(std::string_view s, bool space) {
    if (space && n_ > 0 && o_[n_ - 1] != ' ') o_[n_++] = ' ';
    std::memcpy(o_ + n_, s.data(), s.size());
    n_ += s.size();
    sp_ = false;
    force_ = false;
  }
  void put(char c, bool space) {
    if (space && n_ > 0 && o_[n_ - 1] != ' ') o_[n_++] = ' ';
    o_[n_++] = c;
    sp_ = false;
    force_ = false;
  }

  // The space a token gets by default: the one the text had, none after '(' '.' an operator or
  // a sign, always one after ',' and binary operators.
  bool defaultSpace() const {
    if (force_) return true;
    return sp_ && prev_ != kOpen && prev_ != kDot && prev_ != kOp && prev_ != kSign && prev_ != kStart;
  }

  void token(std::string_view s, Kind kind) {
    put(s, defaultSpace());
    into_ = kind == kName && (into_ == 1 || (into_ == 2 && prev_ == kDot)) ? 2 : 0;
    prev_ = kind;
    word_ = {};
  }

  // name reads the run of name bytes at `i` and returns its end. The word is copied while it is
  // read; a value ('?', null) is written by value() instead. Words are told apart as keywords
  // only where it matters (before '(' and the operators), so that most words cost no lookup.
  size_t name(std::string_view d, size_t i) {
    const size_t at = n_ + (defaultSpace() && n_ > 0 && o_[n_ - 1] != ' ' ? 1 : 0);
    size_t e = i, w = at;
    do {
      o_[w++] = d[e++];
    } while (e < d.size() && isNameByte(d[e]));
    std::string_view word = d.substr(i, e - i);
    if (word == "?" || word == "null") {
      value(word == "?" ? kValue : kNull);
      return e;
    }
    if (at > n_) o_[n_] = ' ';
    n_ = w;
    // MariaDB's digest text names the interval units by their ODBC synonyms (SQL_TSI_DAY for DAY).
    constexpr std::string_view kUnitSynonym = "sql_tsi_";
    if (word.size() > kUnitSynonym.size() && word.starts_with(kUnitSynonym)) {
      word.remove_prefix(kUnitSynonym.size());
      std::memcpy(o_ + at, word.data(), word.size());
      n_ = at + word.size();
    }
    sp_ = force_ = false;
    if (word == "into" || word == "table" || (into_ == 1 && (word == "if" || word == "not" || word == "exists"))) {
      into_ = 1;
    } else if (into_ == 1 || (into_ == 2 && prev_ == kDot)) {
      into_ = 2;
    } else {
      into_ = 0;
    }
    prev_ = kName;
    word_ = word;
    return e;
  }

  bool afterKeyword() const { return prev_ == kName && isExpressionKeyword(word_); }

  void value(Kind kind) {
    if ((prev_ == kValue || prev_ == kEllipsis) && kind == kValue) return;  // adjacent literals are one
    if (prev_ == kComma && (beforeComma_ == kValue || beforeComma_ == kNull || beforeComma_ == kEllipsis)) {
      if (beforeComma_ == kEllipsis) {
        n_ = commaAt_;  // "?, ..., ?" is "?, ..."
      } else {
        n_ = valueAt_;
        std::memcpy(o_ + n_, "?, ...", 6);
        n_ += 6;
      }
      prev_ = kEllipsis;
      sp_ = force_ = false;
      into_ = 0;
      return;
    }
    const bool space = defaultSpace();
    valueAt_ = n_ + (space && n_ > 0 && o_[n_ - 1] != ' ' ? 1 : 0);
    put(kind == kValue ? "?" : "null", space);
    prev_ = kind;
    into_ = 0;
  }

  size_t punctuation(std::string_view d, size_t i) {
    const char c = d[i];
    switch (c) {
      case ',':
        beforeComma_ = prev_;
        commaAt_ = n_;
        put(',', false);
        force_ = true;
        prev_ = kComma;
        into_ = 0;
        return i + 1;
      case ')':
        put(')', false);
        closeGroup();
        prev_ = kClose;
        into_ = 0;
        return i + 1;
      case '(':
        put('(', prev_ == kComma || (prev_ == kName && (into_ == 2 || afterKeyword())));
        prev_ = kOpen;
        into_ = 0;
        return i + 1;
      case '.':
        put('.', false);
        prev_ = kDot;
        return i + 1;
      case '+':
      case '-':
        if (binaryLeft()) {
          binary(c);
          return i + 1;
        }
        {
          size_t j = i + 1;
          while (j < d.size() && d[j] == ' ') ++j;
          if (j < d.size() && d[j] == '?' && (j + 1 == d.size() || !isNameByte(d[j + 1]))) return j;  // a signed value
        }
        put(c, defaultSpace());
        prev_ = kSign;
        into_ = 0;
        return i + 1;
      case '*':
      case '/':
      case '%':
        if (binaryLeft()) {
          binary(c);
          return i + 1;
        }
        break;
      case '@':
        put('@', defaultSpace());
        prev_ = kSign;  // no space before the variable's name
        into_ = 0;
        return i + 1;
      default:
        break;
    }
    put(c, defaultSpace());
    prev_ = kOther;
    into_ = 0;
    return i + 1;
  }

  void binary(char c) {
    put(c, true);
    force_ = true;
    prev_ = kOp;
    into_ = 0;
  }

  // closeGroup reduces a just closed "(?, ...)" or "(...)" to "(?)", and "(?), (?)" to "(?)".
  void closeGroup() {
    auto endsWith = [&](std::string_view s) {
      return n_ >= s.size() && std::memcmp(o_ + n_ - s.size(), s.data(), s.size()) == 0;
    };
    if (n_ >= 5 && o_[n_ - 2] == '.') {
      if (endsWith("(?, ...)")) {
        n_ -= 5;
        std::memcpy(o_ + n_ - 3, "(?)", 3);
      } else if (endsWith("(...)")) {
        n_ -= 2;
        std::memcpy(o_ + n_ - 3, "(?)", 3);
      }
    }
    constexpr std::string_view kRun = "(?), (?)";
    if (n_ >= kRun.size() && o_[n_ - 2] == '?' && endsWith(kRun)) {
      const size_t open = n_ - kRun.size();
      if (open == 0 || !(isNameByte(o_[open - 1]) || o_[open - 1] == '`' || o_[open - 1] == ')')) n_ -= 5;
    }
  }

  char* const o_;
  size_t n_ = 0;
  Kind prev_ = kStart;
  Kind beforeComma_ = kStart;
  size_t commaAt_ = 0;
  size_t valueAt_ = 0;
  bool sp_ = false;        // the scanned digest had a space before the current token
  bool force_ = false;     // the current token gets one space whatever the digest had
  std::string_view word_;  // the last word, when prev_ is kName
  // 1 after INTO/TABLE, 2 in the name after them: a '(' there opens a column list.
  int into_ = 0;
};

// A canonical buffer above this size is released after the call.
constexpr size_t kKeptCanonical = 1 << 18;

// cutToLimit cuts `d` to at most `limit` characters without leaving part of a word.
void cutToLimit(std::string& d, size_t limit) {
  if (d.size() <= limit) return;
  size_t p = limit;
  if (isNameByte(d[p]) && p > 0 && isNameByte(d[p - 1])) {
    while (p > 0 && isNameByte(d[p - 1])) --p;
  }
  while (p > 0 && d[p - 1] == ' ') --p;
  d.resize(p);
}

// canonicalForm replaces `out` by the canonical form of the scanned digest `d`.
void canonicalForm(std::string_view d, std::string& out) {
  thread_local std::string buffer;
  buffer.resize(std::max(buffer.size(), 3 * d.size() + 8));
  Canonical c(buffer.data());
  c.Run(d);
  out.assign(buffer.data(), c.Size());
  if (buffer.size() > kKeptCanonical) std::string().swap(buffer);
}

}  // namespace

// ---- settings ----------------------------------------------------------------------------------

Settings::Settings() = default;
Settings::~Settings() = default;

void Settings::SetMaxLength(int64_t length) {
  // A length below 1 or above the maximum selects the maximum and is not an error.
  maxLength_ = length < 1 || length > kMaxMaxLength ? size_t(kMaxMaxLength) : size_t(length);
}

void Settings::SetDigestFlagTriggers(uint32_t flags, std::span<const std::string> triggers) {
  triggerFlags_ = flags;
  triggers_.clear();
  for (const std::string& t : triggers) {
    std::string folded = foldText(t);
    // An empty trigger would be found in every text.
    if (!folded.empty()) triggers_.push_back(std::move(folded));
  }
}

void Settings::SetStopwords(std::span<const std::string> stopwords) {
  // Kept as given. Digest looks for them in the finished digest, which is in lower case.
  stopwords_.assign(stopwords.begin(), stopwords.end());
}

void Settings::SetRewriteRegexp(Rewrite which, std::shared_ptr<const re2::RE2> re) {
  rewrites_[int(which)] = std::move(re);
}

void Settings::SetProtect(std::shared_ptr<const re2::RE2> re, bool everything) {
  protect_ = std::move(re);
  protectEverything_ = everything;
}

namespace {
// Replaces the set; the callers hold tagsMutex_. Empty names are left out, since one in the
// allowlist would make it non-empty, and TagAllowed would then refuse every tag.
void fillNames(std::set<std::string, std::less<>>& set, std::span<const std::string> names) {
  set.clear();
  for (const std::string& n : names)
    if (!n.empty()) set.insert(n);
}
}  // namespace

void Settings::SetDenylistedTags(std::span<const std::string> names) {
  base::MutexLock lock(tagsMutex_);
  fillNames(denylist_, names);
}

void Settings::SetAllowlistedTags(std::span<const std::string> names) {
  base::MutexLock lock(tagsMutex_);
  fillNames(allowlist_, names);
}

void Settings::AddDenylistedTag(std::string_view name) {
  base::MutexLock lock(tagsMutex_);
  if (!name.empty()) denylist_.emplace(name);
}

bool Settings::TagAllowed(std::string_view name) const {
  base::MutexLock lock(tagsMutex_);
  if (!allowlist_.empty()) return allowlist_.contains(name);
  return !denylist_.contains(name);
}

Settings& ProcessSettings() {
  // Built on the first call and shared by the whole process. C++ runs this initialisation once
  // even if several threads arrive together.
  static Settings settings;
  return settings;
}

// ---- digest ------------------------------------------------------------------------------------

// scratch is the calling thread's working copy of the text, reused across calls. A copy above
// kKeptScratch (only texts read without a length limit get there) is released after the call so
// that one huge statement does not pin its size in every thread that digested it.
constexpr size_t kKeptScratch = 1 << 16;
thread_local std::string scratch;

Output Digest(std::string_view text, uint32_t flags, std::span<const std::string> delimiters,
              const Settings& settings) {
  Output out;
  const size_t n = text.size();
  if (n == 0) return out;
  const size_t maxLength = settings.MaxLength();
  const bool truncated = n > maxLength && !(flags & kNoLengthLimit);
  const size_t stop = truncated ? maxLength : n;
  size_t identEnd = truncated ? std::min(n, maxLength + 63) : n;
  const size_t limit = flags & kNoLengthLimit ? SIZE_MAX : maxLength;
  const bool triggers = !settings.Triggers().empty();

  // Only the prefix the scan can read is copied; triggers are searched in the whole text.
  scratch.assign(text.substr(0, triggers ? n : identEnd));
  char* b = scratch.data();
  // Bytes above 126 become spaces. The scan reads them as spaces by itself; the text is
  // prepared in advance only where it is seen whole (triggers, expressions).
  if (triggers || settings.Protect() || settings.RewriteRegexp(Rewrite::kInsertColumns)) prepare(b, 0, scratch.size());
  size_t scanEnd = stop;
  if (triggers) {
    const size_t folded = fold(b, n);
    const std::string_view view(b, folded);
    for (const std::string& t : settings.Triggers()) {
      if (view.find(t) != std::string_view::npos) {
        flags |= settings.TriggerFlags();
        break;
      }
    }
    scanEnd = std::min(folded, stop);
    identEnd = std::min(folded, identEnd);
  }

  const std::string_view delims = !delimiters.empty() && !delimiters.front().empty()
                                      ? std::string_view(delimiters.front())
                                      : std::string_view(settings.Delimiters());
  Scanner scanner(b, scanEnd, identEnd, limit, flags, truncated, settings, delims, out);
  size_t length = scanner.Run();
  if (!scanner.stoppedByInsert) {
    while (length > 0 && (b[length - 1] == ' ' || b[length - 1] == ';')) --length;
  }
  std::string& d = out.digest;
  if (flags & kMySQL) {
    const std::string_view scanned(b, length);
    if (isCanonical(scanned)) {
      d.reserve(length + scanner.suffix.size());
      d.assign(scanned);
    } else {
      canonicalForm(scanned, d);
    }
    // The canonical spacing may add a few characters; the digest still keeps to the limit.
    if (d.size() + scanner.suffix.size() > limit) cutToLimit(d, limit - std::min(limit, scanner.suffix.size()));
  } else {
    d.reserve(length + scanner.suffix.size());
    d.assign(b, length);
  }
  d.append(scanner.suffix);
  if (scratch.capacity() > kKeptScratch) std::string().swap(scratch);

  out.verb = std::string(GetVerb(d));
  size_t cut = d.size();
  for (const std::string& word : settings.Stopwords()) {
    if (word.empty()) continue;
    const size_t at = d.find(word);
    if (at != std::string::npos && at < cut) cut = at + word.size();
  }
  d.resize(std::min(cut, d.size()));
  out.truncated = scanner.multiTruncated || (truncated && !scanner.stoppedByInsert);
  if (!out.comments.empty()) out.comments += "*/";
  return out;
}

std::string_view GetVerb(std::string_view d) {
  // Expects a digest, since a verb in upper case yields nothing. Spaces, '(' and version comments
  // in front are passed over, so "(select ?)" gives "select". The result points into `d` and must
  // not outlive it.
  size_t i = 0;
  for (;;) {
    while (i < d.size() && (isWs(d[i]) || d[i] == '(')) ++i;
    if (d.substr(i, 3) != "/*!") break;
    const size_t close = d.find("*/", i + 3);
    if (close == std::string_view::npos) return {};
    i = close + 2;
  }
  if (i >= d.size() || !(cls(d[i]) & kLower)) return {};
  size_t e = i + 1;
  while (e < d.size() && (cls(d[e]) & (kLower | kUnderscore))) ++e;
  return d.substr(i, e - i);
}

std::string TagSeparators(std::string_view d) {
  // Four characters hold two pairs of separator and splitter: "=;:," gives "=:" here and ";," from
  // TagSplitters. With another length only the first pair is used.
  if (d.empty()) return {};
  if (d.size() != 4 || d[0] == d[2]) return std::string(1, d[0]);
  return {d[0], d[2]};
}

std::string TagSplitters(std::string_view d) {
  if (d.size() < 2) return {};
  if (d.size() != 4 || d[1] == d[3]) return std::string(1, d[1]);
  return {d[1], d[3]};
}

std::string NormaliseTagText(std::string_view text, bool digesting) {
  std::string out;
  // The plain form turns a gap into one '_' and drops a leading one: "My App!" becomes "my_app_".
  if (!digesting) {
    out.reserve(text.size());
    bool gap = false;
    for (char c : text) {
      if (isWord(c)) {
        if (gap && !out.empty()) out += '_';
        gap = false;
        out += lower(c);
      } else {
        gap = true;
      }
    }
    if (gap && !out.empty()) out += '_';
    return out;
  }
  // The digesting form keeps only the leading stretch of word characters, ':' and '='. "web-1" is
  // read as "web" and, with text left over, returned as "web_".
  size_t n = 0;
  while (n < text.size() && (isWord(text[n]) || text[n] == ':' || text[n] == '=')) ++n;
  if (n == 0 || isDigit(text[0])) return {};
  out.reserve(n + 1);
  for (size_t i = 0; i < n; ++i) out += text[i] == ':' || text[i] == '=' ? '_' : lower(text[i]);
  auto hexish = [](char c) { return isHex(c) || c == '_'; };
  // More than 3 characters that are all hex or '_', such as "deadbeef", give an empty result.
  if (n > 3 && isHexLetter(text[0]) && std::all_of(out.begin(), out.end(), hexish)) return {};
  // Start of the final run of hex characters, possibly joined by '_'.
  size_t run = n;
  while (run > 0 && isHex(out[run - 1])) --run;
  if (run < n) {
    // Joins hex runs across '_'. In "host_12_ab" run goes from 8 to 7 and then to 5, where it
    // stops because 't' is not a hex character.
    while (run > 1 && out[run - 1] == '_' && isHex(out[run - 2])) {
      --run;
      while (run > 0 && isHex(out[run - 1])) --run;
    }
  }
  size_t cut = n;
  const size_t digit = out.find_first_of("0123456789");
  if (digit != std::string::npos) {
    // Cuts at the first digit or at the start of the final hex run, whichever comes first. In
    // "host_12_ab" both are 5, which leaves "host_".
    cut = std::min(digit, run);
  } else if (n - run >= 4) {
    // Without a digit the run must have 4 letters: "user_cafe" is cut to "user_", while "user_bad"
    // stays whole.
    cut = run;
  }
  // The '_' marks a removed part and is not doubled. It is added only if at least one character
  // was dropped, so the result is never longer than the input; inListWord relies on that.
  if (cut < text.size()) {
    out.resize(cut);
    if (out.empty() || out.back() != '_') out += '_';
  }
  return out;
}

}  // namespace digest
