// The request handler: turns a request into at most one player command and
// answers with the page.
#pragma once

#include <cstdint>

#include "http/WebServer.h"
#include "player/Catalogue.h"
#include "web/Page.h"

// GET: the page. POST: the command in form_name (play, pause, changesong with
// song_id), then the page. Any other method: no bytes at all.
int32_t HandleRequest(TSession& session, const TPage& page);

// The handler a server is created with: HandleRequest over the page of songs,
// rendered here, once.
TRequestHandler MakeRequestHandler(const TSongList& songs);
