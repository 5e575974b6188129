// The checks of the list and map input pages. A validator answers an error text or none; the
// texts are the catalogue's, given as functions of the field's label.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/l10n/l10n.h"

namespace zelk::app::widgets {

struct ValidatorTexts {
  std::function<std::string(const std::string& label)> emptyTip;   // "<label> cannot be empty"
  std::function<std::string(const std::string& label)> existsTip;  // "Current <label> already exists"
  std::function<std::string(const std::string& label, int max)>
      maxLengthTip;  // "<label> must be at most <max> characters"
};

// The catalogue's messages emptyTip, existsTip and maxLengthTip.
ValidatorTexts ValidatorTextsOf(const AppLocalizations& l);

using Validation = std::optional<std::string>;

// The values of one entry: split at ASCII and full-width commas, trimmed, empty parts and
// repeats dropped, in order.
std::vector<std::string> SplitValues(const std::string& text);

// Adding to a list: at least one value, none longer than maxLength (UTF-16 code units), none
// already listed.
Validation AddValidator(const std::string& text, const std::vector<std::string>& items, int maxLength,
                        const std::string& label, const ValidatorTexts& texts);
// Editing `edited`: the text may not be another listed value.
Validation EditValidator(const std::string& text, const std::vector<std::string>& items, const std::string& edited,
                         const std::string& label, const ValidatorTexts& texts);
// A map key that no other entry has (`edited` none when adding).
Validation UniqueValidator(const std::string& key, const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::optional<std::string>& edited, const std::string& keyLabel,
                           const ValidatorTexts& texts);
// The dialog's own check of a field: the field's validator first, then an empty text.
Validation FieldValidation(const std::string& text, const std::function<Validation(const std::string&)>& validator,
                           const std::string& emptyLabel, const ValidatorTexts& texts);

// The length of a text in UTF-16 code units.
size_t Utf16Length(const std::string& text);

}  // namespace zelk::app::widgets
