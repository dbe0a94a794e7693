#pragma once
// The MCP records of src/domain/mcp.hpp under the names the stores use.
#include "domain/mcp.hpp"

namespace halvix::infrastructure::sqlite {

using domain::mcp::EmbeddingCandidate;
using domain::mcp::EmbeddingVector;
using domain::mcp::kEmbeddingModel;
using domain::mcp::kEmbeddingTextVersion;
using domain::mcp::ManagerCatalogAvailability;
using domain::mcp::ManagerPiiPolicy;
using domain::mcp::OAuthClientRecord;
using domain::mcp::OAuthRefreshCandidate;

}  // namespace halvix::infrastructure::sqlite
