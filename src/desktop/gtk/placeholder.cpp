// The GTK backend lives here.
