// Records of the library's singletons and the process-wide list that disposes of them.
#pragma once

namespace iqs {

/// \brief One singleton: its object, the function that destroys it in place, and its place in the disposal list.
struct SingletonRecord {
    void* instance = nullptr;
    void (*dispose)(SingletonRecord& record) = nullptr;
    int slot = 0;
    SingletonRecord* next = nullptr;
};

/// \brief Adds \p record to the disposal list before the first record of an equal or higher slot (at the end when
/// there is none). The list is set up by the first registration. Thread safety: the list's own mutex.
void RegisterSingleton(SingletonRecord& record);
/// \brief Disposes of every registered singleton in list order and empties the list; nothing when none is
/// registered. The caller makes sure no singleton is in use meanwhile.
void DisposeSingletons();

}  // namespace iqs
