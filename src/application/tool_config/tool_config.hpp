#pragma once
// AI tool configuration: the organisation's desktop policy and the device's
// telemetry tokens, the tools and their reports, the configuration document
// interface and the endpoint rules. The tool documents, backups and detection live
// in the modules beside this one (claude, gemini, backup, executable, ...).
#include "application/tool_config/apply.hpp"
#include "application/tool_config/config_doc.hpp"
#include "application/tool_config/policy.hpp"
#include "application/tool_config/tokens.hpp"
#include "application/tool_config/tools.hpp"
#include "application/tool_config/ownership.hpp"
