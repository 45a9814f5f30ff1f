// The name the device layer's JACK driver gives its client: the server's
// application name, as JACK can carry it. Declared for the device layer's
// own sources, which name their client through it.
#pragma once

extern "C" const char* cv_jack_client_name();
