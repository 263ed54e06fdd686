-- One row per user and value is kept: the one of the first form by name.
delete from form_send a using form_send b where a.user_id = b.user_id and a.once = b.once and a.form > b.form;
alter table form_send drop constraint form_send_pkey;
alter table form_send drop column form;
alter table form_send add constraint form_send_pkey primary key (user_id, once);
