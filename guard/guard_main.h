#pragma once
// The guard program's entry: the verbs, the console mode and the service.

namespace tavix::guard {

// argv[1] selects the verb; anything else (or nothing) runs the service when systemd started the
// program, else prints the usage line and returns 1.
int GuardMain(int argc, char** argv);

}  // namespace tavix::guard
