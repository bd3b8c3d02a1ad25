// Model registry and topic names: the device ID picks the model and names the MQTT topics.
#include "hardware/judg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/delay.h"
#include "core/fileopen.h"
#include "core/globals.h"
#include "core/log.h"
#include "hardware/car.h"
#include "hardware/pao.h"
#include "hardware/ship.h"
#include "hardware/tank.h"

namespace {
// Bring-up routine per model index 1..6.
constexpr void (*kBringUp[])() = {car_Init_0101, car_Init_0102, tank_Init_0201,
                                  tank_Init_0202, ship_Init_0301, ptr_Init_0401};
// TOPIC3_middle holds the bare ID, so its size less the terminator bounds the length. The message
// in device_id_problem spells out 14 and has to change with it.
constexpr size_t kMaxDeviceIdLength = sizeof TOPIC3_middle - 1;
// The registry lives as long as the process, as built at start-up.
HashTable* g_registry = nullptr;
}  // namespace

// Base-32 sum over the bytes, wrapping at 32 bits. "0101" goes 48, 1585, 50768, 1624625, which is
// bucket 5 of 10; size must not be zero.
unsigned int hash(const char* key, unsigned int size) {
    uint32_t value = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p)
        value = value * 32u + *p;
    return value % size;
}

HashTable* createHashTable(int size) {
    auto* t = static_cast<HashTable*>(std::malloc(sizeof(HashTable)));
    t->size = size;
    // calloc leaves every bucket null, which find and insert take as an empty chain.
    t->table = static_cast<HashEntry**>(std::calloc(static_cast<size_t>(size), sizeof(HashEntry*)));
    return t;
}

void insert(HashTable* table, const char* key, int value) {
    unsigned int bucket = hash(key, static_cast<unsigned int>(table->size));
    auto* e = static_cast<HashEntry*>(std::malloc(sizeof(HashEntry)));
    // Only the pointer is kept, so the key must outlive the table; hash_insert_init passes string
    // literals.
    e->key = key;
    e->value = value;
    // New entries go to the head of the chain, so after a duplicate key find returns the newer
    // value.
    e->next = table->table[bucket];
    table->table[bucket] = e;
}

void freeHashTable(HashTable* table) {
    for (int32_t i = 0; i < table->size; ++i) {
        for (HashEntry* e = table->table[i]; e;) {
            // Read before the entry is freed, since e->next is gone afterwards.
            HashEntry* next = e->next;
            std::free(e);
            e = next;
        }
    }
    std::free(table->table);
    std::free(table);
}

int find(HashTable* table, const char* key) {
    unsigned int bucket = hash(key, static_cast<unsigned int>(table->size));
    for (HashEntry* e = table->table[bucket]; e; e = e->next)
        if (std::strcmp(e->key, key) == 0) return e->value;
    return -1;
}

// Each value is a position in kBringUp counted from 1, so the two must be changed together.
void hash_insert_init(HashTable* table) {
    insert(table, "0101", 1);
    insert(table, "0102", 2);
    insert(table, "0201", 3);
    insert(table, "0202", 4);
    insert(table, "0301", 5);
    insert(table, "0401", 6);
}

int Device_judg(int index, const char* code) {
    // An unknown code arrives as the -1 from find and ends the process here, so Device_judg
    // returns only after a bring-up has run.
    if (index < 1 || index > 6) {
        my_zlog_error("没有找到设备号");
        std::exit(0);
    }
    {
        // A stop signal during bring-up waits until the model's outputs and number are set.
        std::lock_guard<std::mutex> guard(gControlLock);
        kBringUp[index - 1]();
    }
    my_zlog_info("使用型号%s", code);
    return 0;
}

// Returns null for an acceptable ID, otherwise the reason. An empty ID passes, but its empty code
// is not in the registry, so Device_judg then ends the process.
const char* device_id_problem(const char* id) {
    if (std::strlen(id) > kMaxDeviceIdLength) return "device ID is longer than 14 characters";
    for (const char* p = id; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return "device ID holds a character outside A-Z a-z 0-9 - _";
    }
    return nullptr;
}

void topic_middle_value() {
    // Set once at start-up; the threads that call this later only read the pointers.
    if (TOPIC != TOPIC_middle) TOPIC = TOPIC_middle;
    // Addresses are compared, not texts, so repeated calls write nothing.
    if (TOPIC2 != TOPIC2_middle) TOPIC2 = TOPIC2_middle;
    if (TOPIC3 != TOPIC3_middle) TOPIC3 = TOPIC3_middle;
}

int Device_File_Init() {
    const char* id = device_inspect();
    // The ID becomes part of topics, file names and shell commands: refuse what cannot be used safely.
    if (const char* problem = device_id_problem(id)) {
        my_zlog_fatal("%s: \"%s\"", problem, id);
        return 5;
    }
    char* code = static_cast<char*>(std::calloc(5, 1));
    const size_t length = std::strlen(id);
    // The model code is the third to sixth character: AB0101XY gives 0101. An ID shorter than two
    // characters yields an empty code instead of a read past its end, and the fifth zeroed byte
    // keeps the copy terminated.
    std::strncpy(code, id + (length >= 2 ? 2 : length), 4);
    my_zlog_info("开始初始化了");
    if (!g_registry) {
        g_registry = createHashTable(10);
        hash_insert_init(g_registry);
    }
    if (Device_judg(find(g_registry, code), code) == 0) my_zlog_info("判断成功了");
    std::free(code);
    Delay_Ms(20, 0);
    // The topic texts are filled before topic_middle_value points the shared pointers at them. For
    // AB0101XY they are dev2app/AB0101XY, app2dev/AB0101XY and the plain ID.
    std::snprintf(TOPIC2_middle, sizeof TOPIC2_middle, "dev2app/%s", id);
    std::snprintf(TOPIC_middle, sizeof TOPIC_middle, "app2dev/%s", id);
    std::snprintf(TOPIC3_middle, sizeof TOPIC3_middle, "%s", id);
    topic_middle_value();
    my_zlog_info("1:%s,2:%s,3:%s", TOPIC, TOPIC2, TOPIC3);
    return 0;
}
