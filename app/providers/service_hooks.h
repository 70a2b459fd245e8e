#pragma once
// Connects the state objects to the services they reach through hooks. Called once at start,
// before the first focus session is classified.
namespace tavix {

// The focus state's category guess goes through the AI service's local guess.
void installServiceHooks();

}  // namespace tavix
