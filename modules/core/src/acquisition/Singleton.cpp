// Records of the library's singletons and the process-wide list that disposes of them.
#include "acquisition/Singleton.h"

#include <atomic>
#include <mutex>

namespace iqs {

namespace {

/// The disposal list: set up once, on the first registration.
struct SingletonDisposalList {
    SingletonRecord* first = nullptr;
    std::mutex mutex;  // guards first
};

std::once_flag listOnce;
std::atomic<SingletonDisposalList*> list{nullptr};  // written once under listOnce, then fixed

}  // namespace

void RegisterSingleton(SingletonRecord& record) {
    std::call_once(listOnce, [] {
        static SingletonDisposalList instance;
        list = &instance;
    });
    SingletonDisposalList& disposal = *list.load();
    std::lock_guard lock(disposal.mutex);
    SingletonRecord** place = &disposal.first;
    while (*place != nullptr && (*place)->slot < record.slot) place = &(*place)->next;
    record.next = *place;
    *place = &record;
}

void DisposeSingletons() {
    SingletonDisposalList* disposal = list.load();
    if (disposal == nullptr) return;
    SingletonRecord* record = nullptr;
    {
        std::lock_guard lock(disposal->mutex);
        record = disposal->first;
        disposal->first = nullptr;
    }
    while (record != nullptr) {
        SingletonRecord* next = record->next;
        record->next = nullptr;
        record->dispose(*record);
        record = next;
    }
}

}  // namespace iqs
