// The substitute host's interrupt request, for the gateway's check between
// probing and move steps (a real host has its own way or none). A test makes
// it answer true with host::interrupt_after (host.h).
#pragma once

extern "C" bool host_interrupt_pending();
