// Model registry (model code -> model index) and the three MQTT topic names.
#pragma once

#include <cstdint>

struct HashEntry {
    const char* key;  // not copied: registered keys are literals
    int32_t value;
    HashEntry* next;
};

struct HashTable {
    HashEntry** table;
    int32_t size;
};

unsigned int hash(const char* key, unsigned int size);
HashTable* createHashTable(int size);
void insert(HashTable* table, const char* key, int value);
int find(HashTable* table, const char* key);
// Releases a table and its entries (the start-up registry is kept for the life of the process).
void freeHashTable(HashTable* table);
void hash_insert_init(HashTable* table);
// Runs the bring-up routine of the model index; an unknown index ends the process with status 0.
int Device_judg(int index, const char* code);
// Start-up step: device ID, model bring-up, 20 s pause, topic names. 0, or 5 for a refused ID.
int Device_File_Init();
void topic_middle_value();
// Why a device ID cannot be used in topic names, or null when it can.
const char* device_id_problem(const char* id);
