// Placeholder until the audio engine lands.
#pragma once

class TSound {};
class TChannel {};
