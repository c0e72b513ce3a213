#pragma once

#include "platform/http/http_message.h"
#include "services/lan/host_server_share.h"

// The share's page at "/s/<id>" (GET and HEAD): the folder named by the "path" parameter, or
// the top level.
HttpResponse serveBrowser(const HostShare &share, const HttpRequest &request);
