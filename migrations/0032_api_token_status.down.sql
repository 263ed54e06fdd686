alter table api_token add column is_active boolean not null default true;
update api_token set is_active = (status = 'active');
alter table api_token drop column status;
