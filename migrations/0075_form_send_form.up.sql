-- A one-time value holds for the form it was sent with (the form's action, which names its target): the same
-- value sent with another form is that form's own first send, never a landing on the first form's record.
-- Rows noted before have no form and so land nothing; they age out with the rest.
alter table form_send add column form text not null default '';
alter table form_send alter column form drop default;
alter table form_send drop constraint form_send_pkey;
alter table form_send add constraint form_send_pkey primary key (user_id, form, once);
