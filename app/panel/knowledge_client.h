// The knowledge base of either panel kind: the articles by category, in the order the panel
// sends them (a ppanel's documents grouped by their first tag, newest first), and one article
// with its body in any form the rich content view reads. Fails with the texts the pages show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"

namespace zelk::app {

struct KnowledgeItem {
  int64_t id = 0;
  std::string category, title;
  std::optional<int64_t> updatedAt;  // Unix seconds or milliseconds
  bool operator==(const KnowledgeItem&) const = default;
};

// Category name to its articles, in the panel's order.
using KnowledgeListResponse = std::vector<std::pair<std::string, std::vector<KnowledgeItem>>>;

struct KnowledgeDetail {
  int64_t id = 0;
  std::string language, category, title, body;
  int64_t sort = 0;
  bool show = true;
  std::optional<int64_t> createdAt, updatedAt;
  bool operator==(const KnowledgeDetail&) const = default;
};

// The reply bodies as each kind sends them (status already checked).
ui::Result<KnowledgeListResponse> knowledgeListFromV2board(const ui::Json& body);
ui::Result<KnowledgeListResponse> knowledgeListFromPpanel(const ui::Json& body);
ui::Result<KnowledgeDetail> knowledgeDetailFromV2board(const ui::Json& body, const std::string& language);
ui::Result<KnowledgeDetail> knowledgeDetailFromPpanel(const ui::Json& body, const std::string& language);

ui::Task<ui::Result<KnowledgeListResponse>> fetchKnowledgeList(ApiService& api, std::string language);
ui::Task<ui::Result<KnowledgeDetail>> fetchKnowledgeDetail(ApiService& api, int64_t id, std::string language);

}  // namespace zelk::app
