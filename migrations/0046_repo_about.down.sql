alter table repo drop column about;
