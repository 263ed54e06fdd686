alter table repo drop column description;
