// The text header of a model file: a JSON-like line of a few settings, with
// integers in decimal and doubles as printf's %g prints them (6 significant
// digits), strings between double quotes without escaping. It is the only
// place those settings are stored, so learning_rate and eta_attn come back
// rounded to six digits.
#pragma once

#include <string>

#include "orvane/core/config.h"
#include "orvane/icl/engine/icl_saved.h"

namespace orvane::model_io {

// {"objective":"binary","num_class":1,"tier":2,"num_tokens":8,"num_heads":2,
//  "d_attn":4,"attention_mode":"qk_leaf","eta_attn":0.5,"learning_rate":0.05}
// (one line, no blanks). Independent of the process locale.
std::string BlockHeaderText(const Config& config);

// Sets the nine header settings of a block model. Save writes all nine in
// every block version (2, 3 and 5 alike), so each is required; a tier-5
// header has keys of its own. Numbers are read in the "C" locale with the
// strtol / strtod rules (decimal integers; doubles also in hexadecimal, inf
// and nan), and a number must be the whole value, white space around it
// aside, as in the settings: "0.5abc", "1x", "0x2" or "3.7" for an integer
// are refused. A double below the normal range keeps the value strtod gives,
// as Save writes a learning rate of 1e-310 that way. An absent key, an empty
// or unconvertible number, or text after it is refused with IOError
// "Invalid model file: header ..." naming the key.
void ApplyBlockHeader(const std::string& header, Config& config);

// {"objective":"binary","num_class":1,"tier":5}: a tier-5 model's header,
// from its saved state's objective and class count. IOError for an
// objective name with a double quote, a comma or a closing brace, which the
// header cannot hold.
std::string Tier5HeaderText(const IclSaved& saved);

// The settings of a tier-5 model: every default, tier 5, and the header's
// objective and num_class, the settings a tier-5 header holds. An absent
// objective gives "", an absent (or empty) num_class 1. The header's tier,
// when present, is read into `tier` (CheckTier5Header refuses any but 5),
// else `tier` is 5. Numbers are read and refused as in ApplyBlockHeader.
void ApplyTier5Header(const std::string& header, Config& config);

// The raw text after the first `"key":` up to the next ',' or '}' (or the end);
// empty when the key is absent. Nothing is trimmed or unquoted.
std::string HeaderField(const std::string& header, const std::string& key);
bool HasHeaderField(const std::string& header, const std::string& key);

// %g with the "C" locale: 0.05, 0.123457, 1e-07.
std::string FormatG6(double v);

}  // namespace orvane::model_io
