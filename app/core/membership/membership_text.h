#pragma once

// Texts every membership surface shares: the yuan price, the styled price, the one-line
// description of an account's membership entry, the summary key and the split offer name.

#include <QtCore/QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/membership/membership_catalog.h"
#include "core/models/account.h"

namespace velmora {

// A localisation key to its text (the key itself when there is none).
using Translate = std::function<QString(const QString& key)>;

// "¥" and the amount when the value is a number (a leading ¥ or ￥ and blanks are dropped first);
// any other text trimmed and unchanged; "—" for a missing (null) or blank value.
QString yuanPrice(const Json& value);
QString yuanPrice(const QString& text);

// The style a price is drawn in; what is unset is inherited from the surroundings.
struct PriceStyle {
  std::optional<double> fontSize;
  std::optional<int> fontWeight;
  bool tabularFigures = false;
  bool operator==(const PriceStyle&) const = default;
};

// One run of a styled price. Unset fields inherit the span's style; colourOpacity scales the
// alpha of the style's colour.
struct PricePiece {
  QString text;
  std::optional<double> fontSize;
  std::optional<int> fontWeight;
  std::optional<double> letterSpacing;
  double colourOpacity = 1.0;
  bool operator==(const PricePiece&) const = default;
};

struct PriceSpan {
  PriceStyle style;  // the given style with tabular figures on
  std::vector<PricePiece> pieces;
  bool operator==(const PriceSpan&) const = default;
};

// "¥1,280.50" becomes a small, lighter currency sign, the integer part as styled, and a smaller
// decimal part; any other text is one plain piece.
PriceSpan membershipPriceSpan(const QString& text, const PriceStyle& style = {});

// "<tier> · Expires: <when>" for one entry of Account::memberships (either part may be missing,
// so the line may be empty). The tier falls back to the group name of the offers.
QString membershipDetails(const Json& entry, const std::vector<Offer>& offers, bool includeName,
                          const Translate& tr);
inline QString membershipDetails(const Json& entry, const std::vector<Offer>& offers,
                                 const Translate& tr) {
  return membershipDetails(entry, offers, true, tr);
}

// "membership", "activeMembership" or "noMembership" for the account's state.
QString membershipSummaryKey(const std::optional<Account>& account);

// (main line, second line) of an offer's tile, or none when the whole name is one line.
std::optional<std::pair<QString, QString>> splitOfferName(const QString& name);

}  // namespace velmora
