#include "orvane/model_io/header.h"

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

std::string HeaderField(const std::string& header, const std::string& key) {
  const std::string pattern = "\"" + key + "\":";
  const size_t at = header.find(pattern);
  if (at == std::string::npos) return "";
  const size_t begin = at + pattern.size();
  const size_t end = header.find_first_of(",}", begin);
  return header.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

namespace {

// A value that starts with a double quote loses its first and last character.
std::string StringField(const std::string& header, const char* key) {
  std::string v = HeaderField(header, key);
  if (!v.empty() && v.front() == '"') return v.size() < 2 ? std::string() : v.substr(1, v.size() - 2);
  return v;
}

int32_t IntField(const std::string& header, const char* key) {
  const std::string v = HeaderField(header, key);
  return v.empty() ? 0 : ParseInt32(v);
}

double DoubleField(const std::string& header, const char* key) {
  const std::string v = HeaderField(header, key);
  return v.empty() ? 0.0 : ParseDouble(v);
}

}  // namespace

void ApplyBlockHeader(const std::string& header, Config& c) {
  c.objective = StringField(header, "objective");
  c.num_class = IntField(header, "num_class");
  c.tier = IntField(header, "tier");
  c.num_tokens = IntField(header, "num_tokens");
  c.num_heads = IntField(header, "num_heads");
  c.d_attn = IntField(header, "d_attn");
  c.attention_mode = StringField(header, "attention_mode");
  c.eta_attn = DoubleField(header, "eta_attn");
  c.learning_rate = DoubleField(header, "learning_rate");
}

}  // namespace orvane::model_io
