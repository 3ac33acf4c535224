/*
 * Keeps a fixed table of named switches, each of which lets some calls pass and then fails some or
 * all later ones. One mutex guards the table and the flag for the environment, and the functions
 * ending in _locked expect it to be held. The first check loads the environment list unless a set
 * or clear came earlier, which rules it out for good.
 */
#include "platform_fault.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#define FAULT_SLOTS 32
#define FAULT_NAME 48

struct fault_switch {
	char call[FAULT_NAME];
	int after; /* calls still to pass */
	int count; /* calls still to fail, -1 for all */
};

static pthread_mutex_t fault_lock = PTHREAD_MUTEX_INITIALIZER;
static struct fault_switch faults[FAULT_SLOTS];
static int fault_env_read;

static void fault_set_locked(const char *call, size_t len, int after, int count)
{
	struct fault_switch *free_slot = NULL;
	if (len == 0 || len >= FAULT_NAME)
		return;
	/* An entry of the same name wins over an empty slot, so no name occupies two. With neither,
	   the request is dropped silently. */
	for (int i = 0; i < FAULT_SLOTS; i++) {
		struct fault_switch *f = &faults[i];
		if (f->call[0] && strlen(f->call) == len && !memcmp(f->call, call, len)) {
			free_slot = f;
			break;
		}
		if (!f->call[0] && !free_slot)
			free_slot = f;
	}
	if (!free_slot)
		return;
	memcpy(free_slot->call, call, len);
	free_slot->call[len] = 0;
	free_slot->after = after;
	free_slot->count = count;
}

/* "name[@after][*count]" items separated by commas. */
static void fault_read_env_locked(void)
{
	const char *list = getenv("PLATFORM_FAULTS");
	fault_env_read = 1;
	while (list && *list) {
		const char *end = strchr(list, ',');
		size_t item = end ? (size_t)(end - list) : strlen(list);
		/* For "open@2*1,x" the name is 4 long and the item 8; the loop below reads after = 2, then
		   count = 1. A bare name keeps 0 and -1, failing from the first call on. */
		size_t name = strcspn(list, "@*,");
		if (name > item)
			name = item;
		int after = 0, count = -1;
		const char *p = list + name;
		while (p < list + item) {
			char *next;
			long v = strtol(p + 1, &next, 10);
			if (*p == '@')
				after = (int)v;
			else if (*p == '*')
				count = (int)v;
			else
				break;
			p = next;
		}
		fault_set_locked(list, name, after, count);
		list = end ? end + 1 : NULL;
	}
}

void platform_fault_set(const char *call, int after, int count)
{
	pthread_mutex_lock(&fault_lock);
	fault_env_read = 1;
	fault_set_locked(call, strlen(call), after, count);
	pthread_mutex_unlock(&fault_lock);
}

void platform_fault_clear(void)
{
	pthread_mutex_lock(&fault_lock);
	fault_env_read = 1;
	memset(faults, 0, sizeof(faults));
	pthread_mutex_unlock(&fault_lock);
}

int platform_fault_hit(const char *call)
{
	int hit = 0;
	pthread_mutex_lock(&fault_lock);
	if (!fault_env_read)
		fault_read_env_locked();
	for (int i = 0; i < FAULT_SLOTS; i++) {
		struct fault_switch *f = &faults[i];
		if (!f->call[0] || strcmp(f->call, call))
			continue;
		/* With after 2 and count 1, two calls lower after, the third hits and lowers count to 0,
		   and later ones pass. A negative count is never lowered. */
		if (f->after > 0) {
			f->after--;
		} else if (f->count != 0) {
			hit = 1;
			if (f->count > 0)
				f->count--;
		}
		break;
	}
	pthread_mutex_unlock(&fault_lock);
	return hit;
}
