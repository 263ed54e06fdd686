alter table user_ drop column browser_notifications_enabled;
