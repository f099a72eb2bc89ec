// The dashboard page served at /: one self-contained HTML document (its own style and
// script, nothing fetched from elsewhere) that polls /api/status and /api/history.
#pragma once

namespace kuv {

extern const char kDashboardHtml[];

}  // namespace kuv
