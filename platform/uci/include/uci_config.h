/* Build options of the configuration library. This reader has no plugins,
 * no debug tracing and no saved-change deltas of its own. */
#ifndef UCI_CONFIG_H
#define UCI_CONFIG_H

#define UCI_PREFIX "/etc/config"

#endif
