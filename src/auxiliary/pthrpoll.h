// A pool of worker threads that grows under load towards a maximum and is shrunk back to its
// minimum by a reaper thread.
#pragma once

#include <pthread.h>

using task_fn = void (*)(void*);

struct task_node {
    task_fn function;  // null in an exit marker
    void* argument;    // the task's private int cell, owned by the pool; null in an exit marker
    task_node* next;
};

struct task_queue {
    task_node* head;
    task_node* tail;
    int count;  // queued nodes, exit markers included
    pthread_mutex_t lock;
    pthread_cond_t not_empty;
};

// Lock order: the pool's lock before the queue's lock.
struct thread_pool {
    pthread_t* threads;  // max slots, in creation order; slots of retired workers are not reused
    pthread_t reaper;
    int created;
    int min;
    int max;
    int live;           // workers inside their loop
    int pending_exits;  // exit markers queued and not yet acted on by a worker
    task_queue queue;
    int shutdown;       // written with both locks held
    pthread_mutex_t lock;
    pthread_cond_t done;  // after every finished task and at shutdown; the reaper waits on it
};

// Null with errno EINVAL for min <= 0, max <= 0 or min > max; null when memory or a thread fails.
thread_pool* thread_pool_init(int min, int max);
// Queues function with a private copy of *value: 0, or -1 for a null pool, function or value,
// a pool shutting down, or no memory.
int thread_pool_add_task(thread_pool* pool, task_fn function, int* value);
// Runs what is queued, ends every thread, frees everything. A null pool is ignored.
void thread_pool_destroy(thread_pool* pool);

int task_queue_init(task_queue* queue);
int task_queue_add(task_queue* queue, task_fn function, void* argument);
// The next node, waiting while empty; null once the pool shuts down and the queue is empty.
task_node* task_queue_remove(task_queue* queue, thread_pool* pool);

void* worker_thread(void* pool);
void* reaper_thread(void* pool);

// Read-only view for tests and diagnostics, taken under the locks.
struct thread_pool_counts {
    int live;
    int created;
    int queued;
    int pending_exits;
};
thread_pool_counts thread_pool_get_counts(thread_pool* pool);
