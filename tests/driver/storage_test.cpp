// The storage reader on fixtures of sysfs and the mount table.
