/*
 * Turns formula text into an expression tree and a tree back into text. Parser reads operands by
 * recursive descent, trying the possible forms in a fixed order and stepping back after a failure,
 * and arranges operators by precedence on two stacks. Ordinary failures record the furthest
 * position reached for the error message, while broken limits set a fatal text that stops all
 * further attempts. Rows and columns are counted from 0 in the tree and from 1 or A in text.
 * Printing puts brackets around each operation, so its text does not depend on precedence.
 */
#include <limits>
#include <string>

#include "numbers.hpp"
#include "sheets/formulas.hpp"
#include "sheets/grid_utils.hpp"

namespace vorn::sheets {

const char* infix_operator_text(InfixOperator op) {
  switch (op) {
    case InfixOperator::Add: return "+";
    case InfixOperator::Subtract: return "-";
    case InfixOperator::Multiply: return "*";
    case InfixOperator::Divide: return "/";
    case InfixOperator::Power: return "^";
    case InfixOperator::Concat: return "&";
    case InfixOperator::Eq: return "=";
    case InfixOperator::Neq: return "<>";
    case InfixOperator::Lt: return "<";
    case InfixOperator::Lte: return "<=";
    case InfixOperator::Gt: return ">";
    case InfixOperator::Gte: return ">=";
  }
  return "?";
}

// Compares structure, not results: $A$1 differs from A1, and A1:B2 from B2:A1. Number literals
// compare by their bits, through CellValue.
bool Expr::operator==(const Expr& o) const {
  if (node.index() != o.node.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        // The index test above guarantees that the other node holds the same type, so get cannot
        // throw.
        const auto& b = std::get<T>(o.node);
        if constexpr (std::is_same_v<T, Literal>) {
          return a.value == b.value;
        } else if constexpr (std::is_same_v<T, CellRef>) {
          return a.col == b.col && a.row == b.row && a.col_abs == b.col_abs && a.row_abs == b.row_abs;
        } else if constexpr (std::is_same_v<T, Range>) {
          return a.start_col == b.start_col && a.start_row == b.start_row && a.end_col == b.end_col &&
                 a.end_row == b.end_row && a.start_col_abs == b.start_col_abs && a.start_row_abs == b.start_row_abs &&
                 a.end_col_abs == b.end_col_abs && a.end_row_abs == b.end_row_abs;
        } else if constexpr (std::is_same_v<T, ColRange>) {
          return a.start_col == b.start_col && a.end_col == b.end_col && a.start_abs == b.start_abs &&
                 a.end_abs == b.end_abs;
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          return a.name == b.name && a.args == b.args;
        } else {
          return a.op == b.op && *a.left == *b.left && *a.right == *b.right;
        }
      },
      node);
}

// Operations own their operands through unique_ptr, so a tree cannot be copied member by member. A
// shift by zero rows and columns rebuilds it instead.
Expr Expr::clone() const { return shift_formula_refs(*this, 0, 0); }

// Reads the letters as base 26 with digits 1 to 26: "A" gives 0, "Z" gives 25 and "AA" gives 1 *
// 26 + 1 - 1 = 26. The text must hold at least one letter, as the final subtraction would wrap on
// an empty one.
std::uint64_t column_index(std::string_view letters) {
  std::uint64_t v = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    v = v * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  return v - 1;
}

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A higher number binds tighter. All comparisons share one level, so A1=B1=C1 groups from the
// left.
int precedence(InfixOperator op) {
  switch (op) {
    case InfixOperator::Eq:
    case InfixOperator::Neq:
    case InfixOperator::Lt:
    case InfixOperator::Lte:
    case InfixOperator::Gt:
    case InfixOperator::Gte: return 1;
    case InfixOperator::Concat: return 2;
    case InfixOperator::Add:
    case InfixOperator::Subtract: return 3;
    case InfixOperator::Multiply:
    case InfixOperator::Divide: return 4;
    case InfixOperator::Power: return 5;
  }
  return 0;
}

// An expression with the height of its tree, carried along so that the depth limit can be checked
// without walking the tree again.
struct Operand {
  Expr expr;
  std::size_t depth = 1;
};

// Parses one formula and is used once. A method that reads an operand returns true with pos_
// behind it, or false; primary puts pos_ back for the next attempt.
class Parser {
 public:
  // The operand and operator stacks are the thread's, kept from one formula to the next: a
  // recalculation parses every formula of a sheet, and each would allocate them anew.
  explicit Parser(std::string_view s) : s_(s), operands_(operand_stack()), ops_(operator_stack()) {
    // The stacks are shared by the thread, so only one Parser may be at work on a thread at a
    // time; a second one would clear the first one's operands.
    operands_.clear();
    ops_.clear();
  }
  ~Parser() {
    // Frees the expressions left on the stack but keeps the vectors' capacity for the next
    // formula.
    operands_.clear();
    ops_.clear();
  }
  // A copy would work on the same two stacks and clear them when destroyed.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::expected<Expr, std::string> formula() {
    if (s_.empty() || s_[0] != '=') return std::unexpected(std::string("Parse error: a formula begins with \"=\""));
    pos_ = 1;
    ws();
    Operand e;
    if (!expr(e)) return error();
    ws();
    // expr stops quietly at the first thing it cannot use, so leftover text is detected here.
    if (pos_ != s_.size()) {
      note(pos_);
      return error();
    }
    return std::move(e.expr);
  }

 private:
  // A fatal message goes first because it names the real cause. Otherwise the furthest position is
  // reported, counted from 1.
  std::unexpected<std::string> error() const {
    if (!fatal_.empty()) return std::unexpected("Parse error: " + fatal_);
    return std::unexpected("Parse error: unexpected input at position " + std::to_string(furthest_ + 1) +
                           " (expected an operand, an operator, \",\", \")\" or the end of the formula)");
  }

  // Keeps only the maximum, so stepping back to try another form does not lose how far the input
  // made sense.
  void note(std::size_t p) {
    if (p > furthest_) furthest_ = p;
  }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) ++pos_;
  }
  std::size_t letters(std::size_t p) const {
    std::size_t q = p;
    while (q < s_.size() && is_letter(s_[q])) ++q;
    return q - p;
  }
  std::size_t digits(std::size_t p) const {
    std::size_t q = p;
    while (q < s_.size() && is_digit(s_[q])) ++q;
    return q - p;
  }

  // Moves past the operator only when there is one. At the end of the text it gives nullopt
  // without noting a position.
  std::optional<InfixOperator> infix() {
    if (pos_ >= s_.size()) return std::nullopt;
    char c = s_[pos_];
    char d = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    // The two-character operators are tried first; otherwise "<>" would be read as "<" with a
    // stray ">" after it.
    if (c == '<' && d == '>') return pos_ += 2, InfixOperator::Neq;
    if (c == '<' && d == '=') return pos_ += 2, InfixOperator::Lte;
    if (c == '>' && d == '=') return pos_ += 2, InfixOperator::Gte;
    InfixOperator op;
    switch (c) {
      case '=': op = InfixOperator::Eq; break;
      case '<': op = InfixOperator::Lt; break;
      case '>': op = InfixOperator::Gt; break;
      case '+': op = InfixOperator::Add; break;
      case '-': op = InfixOperator::Subtract; break;
      case '*': op = InfixOperator::Multiply; break;
      case '/': op = InfixOperator::Divide; break;
      case '^': op = InfixOperator::Power; break;
      case '&': op = InfixOperator::Concat; break;
      default: note(pos_); return std::nullopt;
    }
    ++pos_;
    return op;
  }

  // Combines the two topmost operands with the topmost operator.
  bool reduce() {
    // The right operand was pushed last and so comes off first. The caller guarantees two operands
    // and one operator above its base.
    Operand right = std::move(operands_.back());
    operands_.pop_back();
    Operand left = std::move(operands_.back());
    operands_.pop_back();
    InfixOp node;
    node.op = ops_.back();
    ops_.pop_back();
    std::size_t depth = 1 + std::max(left.depth, right.depth);
    // Evaluating, printing and destroying a tree all recurse, so its height is bounded here. For
    // 1+2+3 the inner sum has depth 2 and the whole 3.
    if (depth > kMaxFormulaDepth) {
      fatal_ = "the formula nests operations more than " + std::to_string(kMaxFormulaDepth) + " levels deep";
      return false;
    }
    node.left = std::make_unique<Expr>(std::move(left.expr));
    node.right = std::make_unique<Expr>(std::move(right.expr));
    operands_.push_back(Operand{Expr(std::move(node)), depth});
    return true;
  }

  // expr = primary (infix primary)*, arranged by precedence (Power groups to the right). The
  // operand and operator stacks are shared by nested expressions, each working above the
  // height it found them at.
  bool expr(Operand& out) {
    Operand first;
    if (!primary(first)) return false;
    {
      // Most expressions are a single operand: no stack work for them.
      std::size_t save = pos_;
      ws();
      bool has_op = infix().has_value();
      // This only looked ahead, so the position goes back and the loop below reads the operator
      // again.
      pos_ = save;
      if (!has_op) {
        out = std::move(first);
        return true;
      }
    }
    // Entries below these heights belong to enclosing expressions that are still being read and
    // must not be reduced or removed here.
    const std::size_t operand_base = operands_.size(), op_base = ops_.size();
    auto unwind = [&] {
      operands_.resize(operand_base);
      ops_.resize(op_base);
      return false;
    };
    operands_.push_back(std::move(first));
    for (;;) {
      std::size_t save = pos_;
      ws();
      auto op = infix();
      if (!op) {
        pos_ = save;
        break;
      }
      ws();
      Operand next;
      if (!primary(next)) {
        if (!fatal_.empty()) return unwind();
        // An operator without a right operand is given back, and the expression ends before it. In
        // "=1+" the leftover "+" makes formula() fail, and the message names position 4, where the
        // operand was expected.
        pos_ = save;
        break;
      }
      int p = precedence(*op);
      while (ops_.size() > op_base) {
        int q = precedence(ops_.back());
        // Waiting operators that bind tighter, or equally tight, are combined first, so 2-3-1
        // becomes (2-3)-1. Power is not combined with an equal one, so 2^3^2 becomes 2^(3^2). In
        // 1+2*3 the plus waits.
        if (q > p || (q == p && *op != InfixOperator::Power)) {
          if (!reduce()) return unwind();
        } else {
          break;
        }
      }
      ops_.push_back(*op);
      operands_.push_back(std::move(next));
    }
    // What still waits is combined from the top, where the tighter operators lie; one operand then
    // remains above the base.
    while (ops_.size() > op_base) {
      if (!reduce()) return unwind();
    }
    out = std::move(operands_.back());
    operands_.pop_back();
    return true;
  }

  // Counts open parentheses and calls for as long as it is in scope, and gives the level back on
  // every return path. The limit bounds the recursion of the parser itself.
  struct Nest {
    Parser& p;
    bool ok;
    explicit Nest(Parser& parser) : p(parser), ok(++parser.nesting_ <= kMaxFormulaNesting) {
      if (!ok) p.fatal_ = "parentheses and calls nest more than " + std::to_string(kMaxFormulaNesting) + " levels deep";
    }
    ~Nest() { --p.nesting_; }
  };

  // Reads one operand. On failure the position is put back, except after a fatal error, when
  // parsing ends anyway.
  bool primary(Operand& out) {
    if (!fatal_.empty()) return false;
    std::size_t start = pos_;
    // Each kind of operand is tried only where the first character can begin it: the others would
    // fail at once, and of those only number() leaves a trace (it notes this position).
    const char c = pos_ < s_.size() ? s_[pos_] : '\0';
    const bool letter = is_letter(c);
    if (letter && plain_cell(out)) return true;
    // Calls are tried before booleans, so TRUE() is read as a call with that name.
    if (letter && function_call(out)) return true;
    if (!fatal_.empty()) return false;
    // function_call may have moved past a name that turned out to have no parenthesis.
    pos_ = start;
    // The longer forms go first: cell() would accept the A1 of "A1:B2" and leave ":B2" unread.
    if ((letter || c == '$') && (col_range(out) || range(out) || cell(out))) return true;
    // A minus sign belongs to an operand only directly before digits, so -2^2 is (-2)^2 and -A1 is
    // not an operand.
    if (is_digit(c) || c == '-') {
      if (number(out)) return true;
    } else {
      note(pos_);
    }
    // Only the leading letters are compared here, but TRUE1 does not get this far: it has been
    // read as column TRUE, row 1.
    if (letter && boolean(out)) return true;
    if (c == '"' && string_literal(out)) return true;
    if (!fatal_.empty()) return false;
    pos_ = start;
    if (pos_ < s_.size() && s_[pos_] == '(') {
      Nest nest(*this);
      if (!nest.ok) return false;
      ++pos_;
      ws();
      // The bracketed expression is passed on as it is; parentheses leave no node in the tree and
      // do not add to its depth.
      if (expr(out)) {
        ws();
        if (pos_ < s_.size() && s_[pos_] == ')') {
          ++pos_;
          return true;
        }
        note(pos_);
      }
    } else {
      note(pos_);
    }
    pos_ = start;
    return false;
  }

  // The most common operand, a reference such as "B12" not followed by ":", read in one scan. It
  // notes what the attempts before cell() note: the position after the letters. Anything else,
  // and a row number too large, is left to the general path with nothing changed.
  bool plain_cell(Operand& out) {
    const std::size_t n = letters(pos_), q = pos_ + n, d = digits(q);
    // A colon after the digits means a range, which must not be cut short after its first corner.
    if (d == 0 || (q + d < s_.size() && s_[q + d] == ':')) return false;
    CellRef r;
    if (!read_cell(s_.substr(pos_, n + d), r)) {
      // The fatal text would stop the general path, which has to run and report the oversized row
      // number itself.
      fatal_.clear();
      return false;
    }
    note(q);
    pos_ = q + d;
    out = Operand{Expr(r), 1};
    return true;
  }

  // Any word followed by "(" is a call, with space allowed between them. Whether the function
  // exists is decided in evaluation.
  bool function_call(Operand& out) {
    std::size_t n = letters(pos_);
    if (n == 0) return false;
    const std::size_t name_at = pos_;
    pos_ += n;
    ws();
    if (pos_ >= s_.size() || s_[pos_] != '(') {
      note(pos_);
      return false;
    }
    std::string name(s_.substr(name_at, n));
    // The evaluator compares names in upper case, so sum and SUM must be stored alike.
    for (auto& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    Nest nest(*this);
    if (!nest.ok) return false;
    ++pos_;
    ws();
    FunctionCall call;
    call.name = std::move(name);
    std::size_t depth = 1;
    // An empty list is accepted only here. After a comma another argument is required, so SUM(1,)
    // fails.
    if (pos_ < s_.size() && s_[pos_] == ')') {
      ++pos_;
      out = Operand{Expr(std::move(call)), depth};
      return true;
    }
    for (;;) {
      Operand arg;
      if (!expr(arg)) return false;
      depth = std::max(depth, arg.depth + 1);
      call.args.push_back(std::move(arg.expr));
      ws();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        ws();
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ')') {
        ++pos_;
        break;
      }
      note(pos_);
      return false;
    }
    // Calls do not go through reduce(), so the height limit needs its own check here.
    if (depth > kMaxFormulaDepth) {
      fatal_ = "the formula nests operations more than " + std::to_string(kMaxFormulaDepth) + " levels deep";
      return false;
    }
    out = Operand{Expr(std::move(call)), depth};
    return true;
  }

  // ["$"] letters ["$"] digits at p; gives the end position or 0.
  std::size_t cell_text_end(std::size_t p) const {
    if (p < s_.size() && s_[p] == '$') ++p;
    std::size_t n = letters(p);
    if (n == 0) return 0;
    p += n;
    if (p < s_.size() && s_[p] == '$') ++p;
    std::size_t d = digits(p);
    // Zero can serve as the failure value because a match holds at least a letter and a digit and
    // so ends past it.
    if (d == 0) return 0;
    return p + d;
  }

  // Reads a cell text (already matched) into a reference.
  bool read_cell(std::string_view text, CellRef& ref) {
    std::size_t p = 0;
    ref.col_abs = text[p] == '$';
    if (ref.col_abs) ++p;
    std::size_t q = p;
    while (q < text.size() && is_letter(text[q])) ++q;
    ref.col = column_index(text.substr(p, q - p));
    ref.row_abs = text[q] == '$';
    if (ref.row_abs) ++q;
    std::uint64_t v = 0;
    for (; q < text.size(); ++q) {
      auto d = static_cast<std::uint64_t>(text[q] - '0');
      // Tests before multiplying whether v * 10 + d would exceed 64 bits, since unsigned overflow
      // would silently give another row.
      if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        fatal_ = "the row number " + std::string(text.substr(text.find_first_of("0123456789"))) + " is too large";
        return false;
      }
      v = v * 10 + d;
    }
    // B12 gives row 11. A0 wraps to the largest index, which printing turns back into 0.
    ref.row = v - 1;
    return true;
  }

  bool col_range(Operand& out) {
    std::size_t p = pos_;
    // Reads one side, an optional "$" and letters, and moves p past it. Returns where the letters
    // start, or npos if there are none.
    auto side = [&](bool& abs) -> std::size_t {
      abs = p < s_.size() && s_[p] == '$';
      if (abs) ++p;
      std::size_t n = letters(p);
      if (n == 0) return std::string_view::npos;
      std::size_t start = p;
      p += n;
      return start;
    };
    ColRange r;
    std::size_t a = side(r.start_abs);
    if (a == std::string_view::npos) return false;
    std::size_t a_end = p;
    // In "A1:B2" a digit follows the first letters, so the text is left to range().
    if (p >= s_.size() || s_[p] != ':') {
      note(p);
      return false;
    }
    ++p;
    std::size_t b = side(r.end_abs);
    if (b == std::string_view::npos) {
      note(p);
      return false;
    }
    r.start_col = column_index(s_.substr(a, a_end - a));
    r.end_col = column_index(s_.substr(b, p - b));
    // pos_ changes only after both sides have matched, so a failed attempt leaves nothing to undo.
    pos_ = p;
    out = Operand{Expr(r), 1};
    return true;
  }

  // Takes two cell texts joined by a colon without spaces. The corners are kept as written, even
  // in reverse order, so that the text can be printed back; evaluation puts them in order.
  bool range(Operand& out) {
    std::size_t a_end = cell_text_end(pos_);
    if (a_end == 0 || a_end >= s_.size() || s_[a_end] != ':') return false;
    std::size_t b_end = cell_text_end(a_end + 1);
    if (b_end == 0) {
      note(a_end + 1);
      return false;
    }
    CellRef a, b;
    if (!read_cell(s_.substr(pos_, a_end - pos_), a) || !read_cell(s_.substr(a_end + 1, b_end - a_end - 1), b))
      return false;
    Range r;
    r.start_col = a.col;
    r.start_row = a.row;
    r.start_col_abs = a.col_abs;
    r.start_row_abs = a.row_abs;
    r.end_col = b.col;
    r.end_row = b.row;
    r.end_col_abs = b.col_abs;
    r.end_row_abs = b.row_abs;
    pos_ = b_end;
    out = Operand{Expr(r), 1};
    return true;
  }

  bool cell(Operand& out) {
    std::size_t end = cell_text_end(pos_);
    if (end == 0) return false;
    CellRef r;
    if (!read_cell(s_.substr(pos_, end - pos_), r)) return false;
    pos_ = end;
    out = Operand{Expr(r), 1};
    return true;
  }

  bool number(Operand& out) {
    std::size_t p = pos_;
    if (p < s_.size() && s_[p] == '-') ++p;
    std::size_t d = digits(p);
    if (d == 0) {
      note(p);
      return false;
    }
    p += d;
    // The point counts only with a digit after it: "1.5" is read whole, while "1." gives 1 and
    // leaves the point unread.
    if (p < s_.size() && s_[p] == '.' && digits(p + 1) > 0) p += 1 + digits(p + 1);
    double v = detail::decimal_to_double(s_.substr(pos_, p - pos_));
    pos_ = p;
    out = Operand{Expr(Literal{CellValue::num(v)}), 1};
    return true;
  }

  // Matches TRUE or FALSE in any letter case; the words passed to match must be in upper case.
  bool boolean(Operand& out) {
    auto match = [&](std::string_view word) {
      if (s_.size() - pos_ < word.size()) return false;
      for (std::size_t i = 0; i < word.size(); ++i) {
        char c = s_[pos_ + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != word[i]) return false;
      }
      return true;
    };
    if (match("TRUE")) {
      pos_ += 4;
      out = Operand{Expr(Literal{CellValue::boolean_value(true)}), 1};
      return true;
    }
    if (match("FALSE")) {
      pos_ += 5;
      out = Operand{Expr(Literal{CellValue::boolean_value(false)}), 1};
      return true;
    }
    return false;
  }

  bool string_literal(Operand& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    // The literal ends at the next quote. There is no escape, so a string literal cannot contain a
    // quote, and print can write its text back unchanged.
    std::size_t close = s_.find('"', pos_ + 1);
    if (close == std::string_view::npos) {
      note(s_.size());
      return false;
    }
    std::string text(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    out = Operand{Expr(Literal{CellValue::string(std::move(text))}), 1};
    return true;
  }

  // A view of the caller's text, which must outlive the parser. The finished tree copies the
  // strings it needs.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t furthest_ = 0;
  std::size_t nesting_ = 0;
  // Once set, primary refuses to read further operands and error() reports this text in place of a
  // position.
  std::string fatal_;
  std::vector<Operand>& operands_;
  std::vector<InfixOperator>& ops_;

  // Thread-local storage lets several threads parse at once without sharing a stack.
  static std::vector<Operand>& operand_stack() {
    thread_local std::vector<Operand> stack;
    return stack;
  }
  static std::vector<InfixOperator>& operator_stack() {
    thread_local std::vector<InfixOperator> stack;
    return stack;
  }
};

// Appends the text of a tree to out. 1+2*3 comes out as (1 + (2 * 3)), which parses to the same
// tree.
void print(const Expr& expr, std::string& out) {
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        auto cell_text = [&](std::uint64_t col, std::uint64_t row, bool col_abs, bool row_abs) {
          if (col_abs) out.push_back('$');
          out += column_letters(col);
          if (row_abs) out.push_back('$');
          out += std::to_string(row + 1);
        };
        if constexpr (std::is_same_v<T, Literal>) {
          switch (n.value.kind) {
            case CellValueKind::String:
              out.push_back('"');
              out += n.value.text;
              out.push_back('"');
              break;
            // number_text writes no exponent, a form that number() could not read back.
            case CellValueKind::Number: out += number_text(n.value.number); break;
            case CellValueKind::Boolean: out += n.value.boolean ? "TRUE" : "FALSE"; break;
            case CellValueKind::Date:
            case CellValueKind::Error: out += n.value.text; break;
            case CellValueKind::Empty: break;
          }
        } else if constexpr (std::is_same_v<T, CellRef>) {
          cell_text(n.col, n.row, n.col_abs, n.row_abs);
        } else if constexpr (std::is_same_v<T, Range>) {
          cell_text(n.start_col, n.start_row, n.start_col_abs, n.start_row_abs);
          out.push_back(':');
          cell_text(n.end_col, n.end_row, n.end_col_abs, n.end_row_abs);
        } else if constexpr (std::is_same_v<T, ColRange>) {
          if (n.start_abs) out.push_back('$');
          out += column_letters(n.start_col);
          out.push_back(':');
          if (n.end_abs) out.push_back('$');
          out += column_letters(n.end_col);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          out += n.name;
          out.push_back('(');
          for (std::size_t i = 0; i < n.args.size(); ++i) {
            if (i > 0) out += ", ";
            print(n.args[i], out);
          }
          out.push_back(')');
        } else {
          out.push_back('(');
          print(*n.left, out);
          out.push_back(' ');
          out += infix_operator_text(n.op);
          out.push_back(' ');
          print(*n.right, out);
          out.push_back(')');
        }
      },
      expr.node);
}

}  // namespace

std::expected<Expr, std::string> parse_formula(std::string_view text) { return Parser(text).formula(); }

// The result has no leading "=", which parse_formula requires, so a caller must add it before
// parsing the text again.
std::string formula_text(const Expr& expr) {
  std::string out;
  print(expr, out);
  return out;
}

}  // namespace vorn::sheets
