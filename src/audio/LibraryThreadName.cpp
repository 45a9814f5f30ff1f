/*
 * Saves the calling thread's name, then replaces it; build and destroy it on the same thread.
 */
#include "audio/LibraryThreadName.h"

#include <pthread.h>

LibraryThreadName::LibraryThreadName(const char* name) {
    if (pthread_getname_np(pthread_self(), mOwn, sizeof mOwn) != 0) return;
    mRenamed = pthread_setname_np(pthread_self(), name) == 0;
}

LibraryThreadName::~LibraryThreadName() {
    if (mRenamed) pthread_setname_np(pthread_self(), mOwn);
}
