#include "desktop/tray.hpp"

#include <algorithm>

namespace vuro::desktop {

std::string tray_entry_key(const TrayItem& item) {
  switch (item.kind) {
    case TrayItem::Kind::separator:
      return "-";
    case TrayItem::Kind::submenu:
      return ">" + item.label;
    case TrayItem::Kind::item:
      break;
  }
  return item.id.empty() ? "\"" + item.label : "#" + item.id;
}

std::vector<std::optional<std::size_t>> kept_tray_entries(const std::vector<std::string>& before,
                                                          const std::vector<std::string>& now) {
  // common[i][j]: the longest shared sequence of before[i..] and now[j..].
  const std::size_t n = before.size(), m = now.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = before[i] == now[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::optional<std::size_t>> kept(m);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (before[i] == now[j]) {
      kept[j++] = i++;
    } else if (common[i + 1][j] >= common[i][j + 1]) {
      ++i;
    } else {
      ++j;
    }
  }
  return kept;
}

}  // namespace vuro::desktop
