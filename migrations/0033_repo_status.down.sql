alter table repo drop column status;
