// The request handler: turns a request into at most one player command and
// answers with the page.
#pragma once

#include <cstdint>

class TSession;

// GET: the page. POST: the command in form_name (play, pause, changesong with
// song_id), then the page. Any other method: no bytes at all.
int32_t HandleRequest(TSession& session);
