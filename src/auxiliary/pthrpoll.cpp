// Worker thread pool: a FIFO of tasks, workers that grow with the queue, a reaper that retires them.
#include "auxiliary/pthrpoll.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace {

constexpr int kReaperPauseSeconds = 1;

// Set-up stages of a pool, so that a failed init releases exactly what it made.
enum Stage { kNothing, kQueue, kLock, kDone };

int init_done_condition(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) return -1;
    // Monotonic, so that the reaper's pause does not jump with the wall clock.
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0) rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void free_node(task_node* node) {
    delete static_cast<int*>(node->argument);
    delete node;
}

// Frees the queued nodes, the slots, the locks and conditions made up to `stage`, and the pool.
void release(thread_pool* pool, Stage stage) {
    if (stage >= kQueue) {
        while (task_node* node = pool->queue.head) {
            pool->queue.head = node->next;
            free_node(node);
        }
        pthread_mutex_destroy(&pool->queue.lock);
        pthread_cond_destroy(&pool->queue.not_empty);
    }
    if (stage >= kLock) pthread_mutex_destroy(&pool->lock);
    if (stage >= kDone) pthread_cond_destroy(&pool->done);
    delete[] pool->threads;
    delete pool;
}

// Sets shutdown with both locks held and wakes every worker and the reaper.
void begin_shutdown(thread_pool* pool) {
    pthread_mutex_lock(&pool->lock);
    pthread_mutex_lock(&pool->queue.lock);
    pool->shutdown = 1;
    pthread_cond_broadcast(&pool->queue.not_empty);
    pthread_mutex_unlock(&pool->queue.lock);
    pthread_cond_broadcast(&pool->done);
    pthread_mutex_unlock(&pool->lock);
}

int queued_nodes(thread_pool* pool) {
    pthread_mutex_lock(&pool->queue.lock);
    int count = pool->queue.count;
    pthread_mutex_unlock(&pool->queue.lock);
    return count;
}

// Workers the reaper may retire now; called with the pool's lock held. Exit markers already
// queued are counted as retirements in progress, so live workers never drop below min.
int surplus(thread_pool* pool) {
    int staying = pool->live - pool->pending_exits;
    if (staying <= pool->min) return 0;
    int queued = queued_nodes(pool);
    bool short_queue = queued == 0 || pool->live > queued;
    return short_queue ? staying - pool->min : 0;
}

// The pause between reaper passes; called and returns with the pool's lock held. It ends early
// only at shutdown, so that destroy need not wait out the second.
void reaper_pause(thread_pool* pool) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kReaperPauseSeconds;
    while (!pool->shutdown) {
        if (pthread_cond_timedwait(&pool->done, &pool->lock, &deadline) == ETIMEDOUT) break;
    }
}

}  // namespace

int task_queue_init(task_queue* queue) {
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
    if (pthread_mutex_init(&queue->lock, nullptr) != 0) return -1;
    if (pthread_cond_init(&queue->not_empty, nullptr) != 0) {
        pthread_mutex_destroy(&queue->lock);
        return -1;
    }
    return 0;
}

int task_queue_add(task_queue* queue, task_fn function, void* argument) {
    auto* node = new (std::nothrow) task_node{function, argument, nullptr};
    if (node == nullptr) return -1;
    pthread_mutex_lock(&queue->lock);
    if (queue->tail == nullptr) {
        queue->head = node;
    } else {
        queue->tail->next = node;
    }
    queue->tail = node;
    ++queue->count;
    pthread_cond_signal(&queue->not_empty);
    pthread_mutex_unlock(&queue->lock);
    return 0;
}

task_node* task_queue_remove(task_queue* queue, thread_pool* pool) {
    pthread_mutex_lock(&queue->lock);
    while (queue->head == nullptr && !pool->shutdown) pthread_cond_wait(&queue->not_empty, &queue->lock);
    task_node* node = queue->head;
    if (node != nullptr) {
        queue->head = node->next;
        if (queue->head == nullptr) queue->tail = nullptr;
        --queue->count;
        node->next = nullptr;
    }
    pthread_mutex_unlock(&queue->lock);
    return node;
}

void* worker_thread(void* arg) {
    auto* pool = static_cast<thread_pool*>(arg);
    pthread_setname_np(pthread_self(), "pool-worker");
    pthread_mutex_lock(&pool->lock);
    ++pool->live;
    pthread_mutex_unlock(&pool->lock);

    bool retired = false;
    while (task_node* node = task_queue_remove(&pool->queue, pool)) {
        if (node->function == nullptr) {
            delete node;
            retired = true;
            break;
        }
        node->function(node->argument);
        free_node(node);
        pthread_mutex_lock(&pool->lock);
        pthread_cond_signal(&pool->done);
        pthread_mutex_unlock(&pool->lock);
    }

    pthread_mutex_lock(&pool->lock);
    --pool->live;
    if (retired) --pool->pending_exits;
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

void* reaper_thread(void* arg) {
    auto* pool = static_cast<thread_pool*>(arg);
    pthread_setname_np(pthread_self(), "pool-reaper");
    pthread_mutex_lock(&pool->lock);
    while (!pool->shutdown) {
        int retire = surplus(pool);
        if (retire == 0) {
            pthread_cond_wait(&pool->done, &pool->lock);
            continue;
        }
        for (int i = 0; i < retire; ++i) {
            if (task_queue_add(&pool->queue, nullptr, nullptr) != 0) break;
            ++pool->pending_exits;
        }
        reaper_pause(pool);
    }
    pthread_mutex_unlock(&pool->lock);
    return nullptr;
}

thread_pool* thread_pool_init(int min, int max) {
    if (min <= 0 || max <= 0 || min > max) {
        errno = EINVAL;
        return nullptr;
    }
    auto* pool = new (std::nothrow) thread_pool{};
    if (pool == nullptr) return nullptr;
    pool->threads = new (std::nothrow) pthread_t[max]{};
    Stage stage = kNothing;
    if (pool->threads != nullptr && task_queue_init(&pool->queue) == 0) {
        stage = kQueue;
        if (pthread_mutex_init(&pool->lock, nullptr) == 0) {
            stage = kLock;
            if (init_done_condition(&pool->done) == 0) stage = kDone;
        }
    }
    if (stage != kDone) {
        release(pool, stage);
        return nullptr;
    }
    pool->min = min;
    pool->max = max;
    pool->created = min;

    int started = 0;
    while (started < min && pthread_create(&pool->threads[started], nullptr, worker_thread, pool) == 0) ++started;
    if (started == min && pthread_create(&pool->reaper, nullptr, reaper_thread, pool) == 0) return pool;

    begin_shutdown(pool);
    for (int i = 0; i < started; ++i) pthread_join(pool->threads[i], nullptr);
    release(pool, kDone);
    return nullptr;
}

int thread_pool_add_task(thread_pool* pool, task_fn function, int* value) {
    if (pool == nullptr || function == nullptr || value == nullptr) return -1;
    int* cell = new (std::nothrow) int(*value);
    if (cell == nullptr) return -1;

    // Queued under the pool's lock, so a task accepted here is never left behind by destroy.
    pthread_mutex_lock(&pool->lock);
    int rc = -1;
    if (!pool->shutdown) {
        if (queued_nodes(pool) > pool->live && pool->created < pool->max &&
            pthread_create(&pool->threads[pool->created], nullptr, worker_thread, pool) == 0) {
            ++pool->created;
        }
        rc = task_queue_add(&pool->queue, function, cell);
    }
    pthread_mutex_unlock(&pool->lock);
    if (rc != 0) delete cell;
    return rc;
}

void thread_pool_destroy(thread_pool* pool) {
    if (pool == nullptr) return;
    begin_shutdown(pool);
    // No worker is created once shutdown is set.
    pthread_mutex_lock(&pool->lock);
    int created = pool->created;
    pthread_mutex_unlock(&pool->lock);
    for (int i = 0; i < created; ++i) pthread_join(pool->threads[i], nullptr);
    pthread_join(pool->reaper, nullptr);
    release(pool, kDone);
}

thread_pool_counts thread_pool_get_counts(thread_pool* pool) {
    pthread_mutex_lock(&pool->lock);
    pthread_mutex_lock(&pool->queue.lock);
    thread_pool_counts counts{pool->live, pool->created, pool->queue.count, pool->pending_exits};
    pthread_mutex_unlock(&pool->queue.lock);
    pthread_mutex_unlock(&pool->lock);
    return counts;
}
