#include "orvane/model_io/header.h"

#include <cmath>
#include <utility>

#include "orvane/core/errors.h"
#include "orvane/core/number_text.h"

namespace orvane::model_io {

std::string FormatG6(double v) { return FormatG(v, 6); }

std::string BlockHeaderText(const Config& c) {
  std::string h;
  h.reserve(200);
  h += "{\"objective\":\"" + c.objective + "\"";
  h += ",\"num_class\":" + std::to_string(c.num_class);
  h += ",\"tier\":" + std::to_string(c.tier);
  h += ",\"num_tokens\":" + std::to_string(c.num_tokens);
  h += ",\"num_heads\":" + std::to_string(c.num_heads);
  h += ",\"d_attn\":" + std::to_string(c.d_attn);
  h += ",\"attention_mode\":\"" + c.attention_mode + "\"";
  h += ",\"eta_attn\":" + FormatG6(c.eta_attn);
  h += ",\"learning_rate\":" + FormatG6(c.learning_rate);
  h += "}";
  return h;
}

namespace {

constexpr size_t kAbsent = std::string::npos;

// Where the value of `key` starts, or kAbsent.
size_t ValueStart(const std::string& header, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = header.find(pattern);
  return at == std::string::npos ? kAbsent : at + pattern.size();
}

[[noreturn]] void Refuse(const std::string& what) { throw IOError("Invalid model file: header " + what); }

// The raw value of a key the header must hold.
std::string RequiredField(const std::string& header, const char* key) {
  if (!HasHeaderField(header, key)) Refuse(std::string("has no \"") + key + "\"");
  return HeaderField(header, key);
}

// A value that starts with a double quote loses its first and last character.
std::string Unquoted(std::string v) {
  if (!v.empty() && v.front() == '"') return v.size() < 2 ? std::string() : v.substr(1, v.size() - 2);
  return v;
}

std::string StringField(const std::string& header, const char* key) { return Unquoted(RequiredField(header, key)); }

// The number a present value holds. It must be the whole value, white space
// around it aside, as a setting's must: "0.5abc" is not read as 0.5 nor
// "3.7" as the integer 3. The writer puts nothing else there.
template <typename T>
T ParseField(const std::string& v, const char* key, NumberPrefix<T> (*scan)(const std::string&),
             bool (*keep_out_of_range)(T)) {
  const NumberPrefix<T> n = scan(v);
  const std::string quoted = std::string(key) + "=\"" + v + "\"";
  if (n.length == 0) Refuse(quoted + " is not a number");
  if (n.out_of_range && !keep_out_of_range(n.value)) Refuse(quoted + " is out of range");
  if (v.find_first_not_of(" \t\n\v\f\r", n.length) != std::string::npos) {
    Refuse(quoted + " has text after the number: \"" + v.substr(n.length) + "\"");
  }
  return n.value;
}

template <typename T>
T NumberField(const std::string& header, const char* key, NumberPrefix<T> (*scan)(const std::string&),
              bool (*keep_out_of_range)(T)) {
  return ParseField(RequiredField(header, key), key, scan, keep_out_of_range);
}

bool NeverKept(int32_t) { return false; }
// Underflow: a finite value below the normal range, which the writer's %g
// produces for such a setting and strtod gives back.
bool KeepUnderflow(double v) { return std::isfinite(v); }

}  // namespace

std::string HeaderField(const std::string& header, const std::string& key) {
  const size_t begin = ValueStart(header, key);
  if (begin == kAbsent) return "";
  const size_t end = header.find_first_of(",}", begin);
  return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool HasHeaderField(const std::string& header, const std::string& key) { return ValueStart(header, key) != kAbsent; }

std::string Tier5HeaderText(const IclSaved& saved) {
  // A tier-5 objective may be any name; one holding a double quote could
  // read back as another key's value, and a comma or a closing brace ends
  // the value early (another name, perhaps of another network kind), so
  // such a name is not written.
  const std::pair<char, const char*> unheld[] = {{'"', "a double quote"}, {',', "a comma"}, {'}', "a closing brace"}};
  for (const auto& [c, what] : unheld) {
    if (saved.objective.find(c) != std::string::npos) {
      throw IOError("Cannot save model: the objective name " + saved.objective + " holds " + what);
    }
  }
  return "{\"objective\":\"" + saved.objective + "\",\"num_class\":" + std::to_string(saved.num_class) +
         ",\"tier\":5}";
}

void ApplyTier5Header(const std::string& header, Config& c) {
  c = Config();
  c.tier = 5;
  c.objective = Unquoted(HeaderField(header, "objective"));
  const std::string num_class = HeaderField(header, "num_class");
  c.num_class = num_class.empty() ? 1 : ParseField(num_class, "num_class", ScanInt32, NeverKept);
  // The writer always stores 5; CheckTier5Header refuses any other number
  // once the body is read. An absent tier means 5: the version says so.
  if (HasHeaderField(header, "tier")) c.tier = ParseField(HeaderField(header, "tier"), "tier", ScanInt32, NeverKept);
}

void ApplyBlockHeader(const std::string& header, Config& c) {
  c.objective = StringField(header, "objective");
  c.num_class = NumberField(header, "num_class", ScanInt32, NeverKept);
  c.tier = NumberField(header, "tier", ScanInt32, NeverKept);
  c.num_tokens = NumberField(header, "num_tokens", ScanInt32, NeverKept);
  c.num_heads = NumberField(header, "num_heads", ScanInt32, NeverKept);
  c.d_attn = NumberField(header, "d_attn", ScanInt32, NeverKept);
  c.attention_mode = StringField(header, "attention_mode");
  c.eta_attn = NumberField(header, "eta_attn", ScanDouble, KeepUnderflow);
  c.learning_rate = NumberField(header, "learning_rate", ScanDouble, KeepUnderflow);
}

}  // namespace orvane::model_io
